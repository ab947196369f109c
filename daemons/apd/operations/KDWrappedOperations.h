#ifndef KDWRAPPEDOPERATIONS_H
#define KDWRAPPEDOPERATIONS_H

#include "KDEngineOperations.h"

#include <memory>

/// Engine operations that hand every operation to the object they wrap;
/// the engine parts derive from it and take over the operations they carry,
/// so the manager's one operations object is a chain of them.
class KDWrappedOperations : public KDEngineOperations
{
public:
    explicit KDWrappedOperations(std::unique_ptr<KDEngineOperations> wrapped);

    void deploy(KDeplTask& task, KDbConnectionPtr connection) override;
    void redeploy(KDeplTask& task, KDbConnectionPtr connection) override;
    void upgrade(KDeplTask& task, KDbConnectionPtr connection) override;
    void remove(KDeplTask& task, KDbConnectionPtr connection) override;
    void rollback(KDeplTask& task, KDbConnectionPtr connection) override;
    void enablePlugin(KDeplTask& task, KDbConnectionPtr connection) override;
    void disablePlugin(KDeplTask& task, KDbConnectionPtr connection) override;
    void integrateApp(KDeplTask& task, KDbConnectionPtr connection) override;
    void downloadFile(KDeplTask& task, KDbConnectionPtr connection) override;
    void cancelDownloadFile(KDeplTask& task, KDbConnectionPtr connection) override;
    void deleteAppsData(KDbConnectionPtr connection) override;
    bool defaultLibVersionUpdated(KDbConnectionPtr connection, int libVersionId) override;
    void deployDefaultLibraries(KDbConnectionPtr connection) override;
    void deployDefaultPlugins(KDbConnectionPtr connection) override;
    void updateDownloadData(KDbConnectionPtr connection) override;
    void deleteLibsData(KDbConnectionPtr connection) override;
    bool hasRunningDownloads() const override;

protected:
    KDEngineOperations& wrapped() const { return *_wrapped; }

private:
    std::unique_ptr<KDEngineOperations> _wrapped;
};

#endif // KDWRAPPEDOPERATIONS_H
