#ifndef KDNODEOPERATIONS_H
#define KDNODEOPERATIONS_H

#include "KDWrappedOperations.h"

#include <memory>

class KDDownloads;

/// The operations about this node's own findings and files:
/// DEFINE_APPLICATION through KDAppIntegrator, and the package downloads
/// (DOWNLOAD_FILE, CANCEL_DOWNLOAD_FILE and the main loop's collection)
/// through KDDownloads over the package download thread.
class KDNodeOperations : public KDWrappedOperations
{
public:
    explicit KDNodeOperations(std::unique_ptr<KDEngineOperations> wrapped = nullptr);
    ~KDNodeOperations() override;

    void integrateApp(KDeplTask& task, KDbConnectionPtr connection) override;
    void downloadFile(KDeplTask& task, KDbConnectionPtr connection) override;
    void cancelDownloadFile(KDeplTask& task, KDbConnectionPtr connection) override;
    void updateDownloadData(KDbConnectionPtr connection) override;

    bool hasRunningDownloads() const override;

private:
    /// Made on first use: the configuration is loaded by then.
    KDDownloads& downloads();

    std::unique_ptr<KDDownloads> _downloads;
};

#endif // KDNODEOPERATIONS_H
