#include "NCACommonDirectives.h"

#include "NCAConfig.h"

#include <QReadWriteLock>

QStringList NCACommonDirectives::_ignoreDirectives;
QSet<QString> NCACommonDirectives::_exceptDirectives;

namespace {
// The main thread rebuilds the lists when the node joins or leaves a cluster
// while the scheduler thread reads them.
QReadWriteLock g_lock;
} // namespace

void NCACommonDirectives::initialize(const NCAConfig& config)
{
    QStringList ignore{QStringLiteral("node_id"),
                       QStringLiteral("cluster_node_id"),
                       QStringLiteral("kovo_sc.network.hostname"),
                       QStringLiteral("kovo_server_daemon"),
                       QStringLiteral("kovo_extension_manager.dir"),
                       QStringLiteral("kovo_extension_manager.extension")};
    for (const QString& entry : config._ignoredDirectives) {
        const QString name = entry.trimmed();
        // A blank entry would be a substring of every name and keep the whole
        // blueprint out; it is dropped.
        if (!name.isEmpty() && !ignore.contains(name))
            ignore << name;
    }
    QWriteLocker locker(&g_lock);
    _ignoreDirectives = ignore;
    _exceptDirectives = {QStringLiteral("kovo_server_daemon.keep_alive_interval")};
}

bool NCACommonDirectives::ignoreDirective(const QString& name)
{
    if (name == QLatin1String("kovo_server_daemon.restart_strategy")
        || name == QLatin1String("kovo_server_daemon.restart_strategy_value")
        || name == QLatin1String("kovo_server_daemon.webserver.error_reporting_level"))
        return false;
    QReadLocker locker(&g_lock);
    for (const QString& entry : qAsConst(_ignoreDirectives)) {
        if (name.contains(entry))
            return true;
    }
    return false;
}

bool NCACommonDirectives::exceptDirective(const QString& name)
{
    QReadLocker locker(&g_lock);
    return _exceptDirectives.contains(name);
}

QStringList NCACommonDirectives::ignoreDirectives()
{
    QReadLocker locker(&g_lock);
    return _ignoreDirectives;
}
