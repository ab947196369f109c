/*
 * Runs application integration and package downloads by handing each task to a helper set up from
 * the deployment manager's configuration. Integration builds its helper for each call, while
 * downloads share one object that the first download or cancel request creates. Collecting results
 * and asking for running downloads never create it.
 */
#include "KDNodeOperations.h"

#include "KDAppIntegrator.h"
#include "KDCommon.h"
#include "KDConfig.h"
#include "KDDeploymentManager.h"
#include "KDDownloadThreadJob.h"
#include "KDDownloads.h"
#include "KDNotifier.h"
#include "KException.h"
#include "NCAAuditProgress.h"
#include "NCAAuditWriter.h"

KDNodeOperations::KDNodeOperations() = default;

// Defined here, where KDDownloads is a complete type, because the unique_ptr member has to delete
// it and the header only declares the class.
KDNodeOperations::~KDNodeOperations() = default;

void KDNodeOperations::integrateApp(KDeplTask& task, KDbConnectionPtr connection)
{
    KDDeploymentManager* manager = KDDeploymentManager::instance();
    const KDConfig* config = manager->config();
    if (!config)
        throw KException("The deployment manager has no configuration");
    KDAppIntegrator::Reporting reporting;
    // Command-line mode reports nothing to the node agent.
    if (!manager->cliMode) {
        reporting.audit = [manager](const NCAAuditProgress& progress) {
            if (NCAAuditWriter* writer = manager->auditWriter())
                writer->write(progress);
        };
        const KDNotifier notifier(*config, false);
        // The notifier is captured by value because it goes out of scope before integrateApp runs.
        // The text argument is dropped and the severity is fixed at 2.
        reporting.notify = [notifier, connection](int type, const QString&) { notifier.notify(connection, type, 2); };
    }
    KDAppIntegrator(config->getNodeId(), KD_LOG).integrateApp(task, connection, reporting);
}

KDDownloads& KDNodeOperations::downloads()
{
    if (!_downloads) {
        const KDConfig* config = KDDeploymentManager::instance()->config();
        if (!config)
            throw KException("The deployment manager has no configuration");
        _downloads.reset(new KDDownloads(config->getTempDir(),
                                         KDDownloadThreadJob::factory(config->getAllowSelfSignedCertificates())));
    }
    return *_downloads;
}

void KDNodeOperations::downloadFile(KDeplTask& task, KDbConnectionPtr connection)
{
    downloads().downloadFile(task, connection);
}

void KDNodeOperations::cancelDownloadFile(KDeplTask& task, KDbConnectionPtr connection)
{
    downloads().cancelDownloadFile(task, connection);
}

void KDNodeOperations::updateDownloadData(KDbConnectionPtr connection)
{
    // Nothing to collect before the first download.
    if (_downloads)
        _downloads->updateDownloadData(connection);
}

bool KDNodeOperations::hasRunningDownloads() const
{
    return _downloads && _downloads->hasRunningDownloads();
}

void KDNodeOperations::configurationChanged()
{
    // An object with a running download is kept, old directories included; a reset would destroy
    // it under that download.
    if (_downloads && !_downloads->hasRunningDownloads())
        _downloads.reset();
}
