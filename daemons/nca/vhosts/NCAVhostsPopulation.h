#ifndef NCAVHOSTSPOPULATION_H
#define NCAVHOSTSPOPULATION_H

#include "KDbConnectionPtr.h"

#include <QtCore/QMap>

class NCAConfig;

/// The node daemon's two start-up steps over the virtual-host tables: an
/// empty table takes the hosts the web server's configuration already
/// defines, and on a cluster node the installed applications are attached
/// again to hosts that exist.
class NCAVhostsPopulation
{
public:
    /// Records the detected hosts when NCA_VHOSTS is empty, with this node's
    /// row and event 79 for each. A detection failure is logged at ERROR and
    /// a database failure ends the run (both logged); nothing is thrown.
    static void populate(KDbConnectionPtr conn, const NCAConfig& config);

    /// Lost vhost ids and the replacement found for each, kept for one run.
    typedef QMap<qint64, qint64> ReplacementCache;
    /// The re-attachment itself, whatever the database: every installed
    /// application's vhost ids checked and stored again. Throws KException.
    static void reattachApps(KDbConnectionPtr conn, const NCAConfig& config, ReplacementCache& cache);
};

/// Runs the re-attachment once per process, and only on a cluster database.
void fixAppsVhostsAttachements(KDbConnectionPtr conn, const NCAConfig& config);

#endif // NCAVHOSTSPOPULATION_H
