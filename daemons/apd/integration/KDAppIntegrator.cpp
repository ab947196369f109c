#include "KDAppIntegrator.h"

#include "KDPackageDescriptorHandlerXML.h"
#include "KDeplAppStatus.h"
#include "KDeplTask.h"
#include "KException.h"
#include "KFileUtils.h"
#include "NCAAuditProgress.h"
#include "vhosts/NCAVhost.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace
{
/// Logos of well-known applications, relative to the candidate's directory;
/// the last one present wins.
const char* const KnownLogos[] = {
    "/misc/druplicon.png",
    "/skin/adminhtml/default/default/images/xmlconnect/mobile_preview/ipad/logo_big.png",
};

/// A known application's logo is some kilobytes: a file above this at its
/// name is no logo, and is not read whole into the daemon.
const int kMaxLogoBytes = 16 * 1024 * 1024;

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch() / 1000;
}

void fillCandidateStatus(KDeplAppStatus& status, const QString& path, int nodeId)
{
    status.install_path = QDir::toNativeSeparators(path);
    status.node_id = nodeId;
    status.status = KDeplAppStatus::INTEGRATION_CANDIDATE;
    status.last_updated = now();
    status.health_status = KDeplAppStatus::HEALTH_OK;
    status.next_status = -1;
}
} // namespace

KDAppIntegrator::KDAppIntegrator(int nodeId, KDebug::StreamId log) : _nodeId(nodeId), _log(log) {}

void KDAppIntegrator::createCandidateApp(KDbConnectionPtr connection, const QString& baseUrl, const QString& name,
                                         const QString& version, const QString& path,
                                         QSharedPointer<NCAVhost> vhost) const
{
    KLOG(_log, KDebug::KDBG3) << "createCandidateApp:" << baseUrl << "at" << path;
    KDeplAppStatus existing;
    existing.loadByBaseUrl(connection, _nodeId, baseUrl);
    if (existing.app_status_id != -1) {
        KLOG(_log, KDebug::KDBG2) << "Already exists in database";
        return;
    }

    KDeplAppVersion known;
    known.loadActiveVersionByBaseUrl(connection, baseUrl);
    if (known.app_version_id != -1) {
        // Another node has the application: this node only gets its own row.
        KDeplAppStatus status;
        status.version = known;
        fillCandidateStatus(status, path, _nodeId);
        status.create(connection);
        return;
    }

    // The minimal descriptor, naming the candidate (an empty text would give
    // a document without a root, where the name could not be set).
    KDPackageDescriptorHandlerXML descriptor;
    descriptor.setName(name);

    KDeplPackageEntry package;
    package.name = name;
    package.version = version;
    package.package_descriptor = descriptor.getFileContents();
    QString logoFile;
    for (const char* logo : KnownLogos)
        if (QFileInfo::exists(path + QLatin1String(logo)))
            logoFile = path + QLatin1String(logo);
    // The document root's files may be the web server's user's: the logo is
    // read only as a plain file of a logo's size, never through a link or
    // from a FIFO, and its bytes go to a row that user reads.
    QByteArray logo;
    if (!logoFile.isEmpty() && KFileUtils::readRegularFile(logoFile, false, kMaxLogoBytes + 1, logo)) {
        if (logo.size() > kMaxLogoBytes) {
            KLOG(_log, KDebug::KWARNING) << "Not taking" << logoFile << "as the logo: it holds more than" << kMaxLogoBytes
                                         << "bytes";
        } else {
            package.logo = logo;
            KLOG(_log, KDebug::KDBG3) << "plugin logo size from file is" << package.logo.size();
        }
    }
    package.save(connection);
    package.package_data._packageId = package.package_id;
    package.package_data.save(connection);

    KDeplTaskDescriptor taskDescriptor;
    taskDescriptor.base_url = baseUrl;
    taskDescriptor.package_entry = package;
    taskDescriptor.status = KDeplTaskDescriptor::ACTIVE;
    taskDescriptor.run_once_node_id = -1;
    taskDescriptor.save(connection);

    KDeplAppStatus status;
    status.version.app.base_url = baseUrl;
    status.version.app.user_app_name = name;
    status.version.app.is_defined = true;
    status.version.descriptor = taskDescriptor;
    if (QFileInfo::exists(path + QLatin1String("/index.php")))
        status.version.health_check_path = QStringLiteral("/index.php");
    status.version.is_stable = true;
    fillCandidateStatus(status, path, _nodeId);
    status.save(connection);

    if (vhost)
        status.version.app.updateVhostsIds(connection, QList<qlonglong>{qlonglong(vhost->ID)}, _nodeId);
}

void KDAppIntegrator::integrateApp(const KDeplTask& task, KDbConnectionPtr connection,
                                   const Reporting& reporting) const
{
    const QString baseUrl = task.task_descriptor.base_url;
    KLOG(_log, KDebug::KDBG3) << "KDDeploymentManager:: Received integrate app command for base URL: " << baseUrl;
    const auto report = [&](NCAAuditProgress::PROGRESS progress, const QString& text) {
        if (reporting.audit)
            reporting.audit(NCAAuditProgress(task.audit_id, _nodeId, text, progress));
    };
    try {
        KDeplAppStatus current;
        current.loadByBaseUrl(connection, _nodeId, baseUrl);
        // A lookup by next status -1 would find some other application's
        // current row: both rows must exist and belong to this application.
        if (current.app_status_id < 1)
            throw KException(QStringLiteral("Cannot locate the status of %1 on this node").arg(baseUrl));
        KDeplAppStatus takingOver;
        takingOver.loadByNextStatus(connection, current.app_status_id);
        if (takingOver.app_status_id < 1 || takingOver.app_status_id == current.app_status_id
            || takingOver.node_id != _nodeId || takingOver.version.app.base_url != baseUrl)
            throw KException(QStringLiteral("Cannot locate the status that takes over %1").arg(baseUrl));
        report(NCAAuditProgress::AUDIT_PROGRESS_STARTED, takingOver.version.app.base_url);

        takingOver.status = KDeplAppStatus::ACTIVE;
        takingOver.updateStatus(connection);
        takingOver.next_status = -1;
        takingOver.updateNextStatus(connection);
        current.remove(connection);

        report(NCAAuditProgress::AUDIT_PROGRESS_ENDED_OK, takingOver.version.app.base_url);
    } catch (const KException& e) {
        KLOG(_log, KDebug::KERROR) << "Define application" << baseUrl << ":" << e.what();
        report(NCAAuditProgress::AUDIT_PROGRESS_ENDED_FAILED, baseUrl);
        if (reporting.notify)
            reporting.notify(DefineApplicationFailed, QStringLiteral("Define application %1: %2").arg(baseUrl, QString::fromUtf8(e.what())));
    }
}
