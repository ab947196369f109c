#ifndef KDNODEOPERATIONS_H
#define KDNODEOPERATIONS_H

#include "KDbConnectionPtr.h"

#include <memory>

class KDDownloads;
class KDeplTask;

/// The operations about this node's own findings and files:
/// DEFINE_APPLICATION through KDAppIntegrator, and the package downloads
/// (DOWNLOAD_FILE, CANCEL_DOWNLOAD_FILE and the main loop's collection)
/// through KDDownloads over the package download thread. Owned by the
/// deployment manager.
class KDNodeOperations
{
public:
    KDNodeOperations();
    ~KDNodeOperations();

    void integrateApp(KDeplTask& task, KDbConnectionPtr connection);
    void downloadFile(KDeplTask& task, KDbConnectionPtr connection);
    void cancelDownloadFile(KDeplTask& task, KDbConnectionPtr connection);
    /// The main loop's collection of finished downloads; nothing before the first.
    void updateDownloadData(KDbConnectionPtr connection);
    /// Whether a package download still runs: command-line mode waits for it.
    bool hasRunningDownloads() const;
    /// The manager binds another configuration (a daemon started again in
    /// the same process): the downloads object, made with the old one's
    /// directories, is made again on the next download unless one still runs.
    void configurationChanged();

private:
    /// Made on first use: the configuration is loaded by then.
    KDDownloads& downloads();

    std::unique_ptr<KDDownloads> _downloads;
};

#endif // KDNODEOPERATIONS_H
