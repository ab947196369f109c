// The PHP functions of the bulk purges: expiry of this node's old event groups
// and removal of obsolete ones. Both answer the dump paths of the event groups
// they removed (the caller deletes the files) and then have the event daemon
// forget the removed issues. They run whether or not the module is enabled:
// they are maintenance, also from the command line.

#include "KMUIFunctions.h"

#include "KApplicationParametersRegistry.h"
#include "KException.h"
#include "KMonitorUIExtMgr.h"
#include "KovoServerInfo.h"
#include "MonitorLog.h"
#include "MonitorUIGlobals.h"
#include "kovo_config.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>

#include <memory>

namespace
{
// kovo.node_id through the global directives and their descriptor; a failure
// is logged and reads as the single server's node 0.
qint32 thisNodeId()
{
    try {
        const QString installDir = QString::fromLocal8Bit(kovo_get_install_dir());
        const QString descriptorPath = installDir + QStringLiteral("/share/descriptors/KovoGlobalDirectives.xml");
        QFile descriptor(descriptorPath);
        if (!descriptor.open(QIODevice::ReadOnly))
            throw KException(QStringLiteral("Can't read the parameter descriptor %1").arg(descriptorPath));
        const QString globalsFile = KovoServerInfo(installDir, QString(), MON_LOG).getGlobalDirectivesFile();
        std::unique_ptr<KApplicationParametersRegistry> registry(new KApplicationParametersRegistry(
            KApplicationParametersRegistry::GlobalDirectives(), QString::fromUtf8(descriptor.readAll()), globalsFile));
        int nodeId = 0;
        registry->getValue(QStringLiteral("node_id"), nodeId);
        return nodeId;
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KERROR) << "Exception caught in kovo_monitor_delete_old_issues():" << e.what();
        return 0;
    }
}

void addPaths(kval* array, const QList<QByteArray>& paths)
{
    for (const QByteArray& path : paths)
        kovo_add_next_index_stringl(array, path.constData(), static_cast<size_t>(path.size()));
}

// A purge that failed: its ERROR line, and a warning so that PHP sees the
// empty answer is no "nothing to remove".
void purgeFailed(const char* function, const KException& e)
{
    KLOG(MON_LOG, KDebug::KERROR) << "Exception caught:" << e.what();
    kovo_error(E_WARNING, "%s: %s", function, e.what());
}
} // namespace

KIF_FUNCTION(kovo_monitor_delete_old_issues)
{
    kovo_long days = 0;
    kovo_long unused = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "ll", &days, &unused) == KOVO_FAILURE) {
        kmWrongParameters("kovo_monitor_delete_old_issues");
        RETURN_FALSE;
    }
    const qint32 nodeId = thisNodeId();
    KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_delete_old_issues called with node id" << nodeId;
    kovo_array_init(return_value);
    const qint64 started = QDateTime::currentSecsSinceEpoch();
    try {
        KMonitorUIExtMgr* manager = KMonitorUIExtMgr::getInstance();
        KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_delete_old_issues: collecting candidates";
        QList<QByteArray> paths;
        QList<QString> keys;
        const quint32 removed = manager->deleteOldClusterIssues(nodeId, static_cast<qint32>(days), paths, keys);
        addPaths(return_value, paths);
        KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_delete_old_issues: removing issues from cache";
        try {
            manager->removeIssuesFromCache(keys);
        } catch (const KException& e) {
            KLOG(MON_LOG, KDebug::KWARNING) << "Unable to send monitor node a \"clear cache\" command" << e.what();
        }
        KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_delete_old_issues: completed successfully";
        KLOG(MON_LOG, KDebug::KNOTICE) << "Old event cleanup completed. deleted" << removed << "issues in"
                                       << QDateTime::currentSecsSinceEpoch() - started << "seconds";
    } catch (const KException& e) {
        purgeFailed("kovo_monitor_delete_old_issues", e);
    }
}

KIF_FUNCTION(kovo_monitor_delete_obsolete_issues)
{
    kval* nodesArg = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "a", &nodesArg) == KOVO_FAILURE) {
        kmWrongParameters("kovo_monitor_delete_obsolete_issues");
        RETURN_FALSE;
    }
    kovo_array_init(return_value);
    const QList<qint64> nodes =
        kmArrayNumbers(nodesArg, "kovo_monitor_delete_obsolete_issues -> got unknown value type of key: ");
    QList<QByteArray> paths;
    try {
        KMonitorUIExtMgr* manager = KMonitorUIExtMgr::getInstance();
        QList<QString> keys;
        manager->deleteObsoleteIssues(nodes, keys, paths);
        KLOG(MON_LOG, KDebug::KDBG1) << "kovo_monitor_delete_obsolete_issues: removing issues from cache";
        try {
            manager->removeIssuesFromCache(keys);
        } catch (const KException& e) {
            // The purge is committed: its dump paths are still the caller's to delete.
            KLOG(MON_LOG, KDebug::KWARNING) << "Unable to send monitor node a \"clear cache\" command" << e.what();
        }
    } catch (const KException& e) {
        purgeFailed("kovo_monitor_delete_obsolete_issues", e);
    }
    addPaths(return_value, paths);
}
