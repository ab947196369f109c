#ifndef KDNOTIFIER_H
#define KDNOTIFIER_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

class KDConfig;

/// Posts the deployment engine's message-centre notifications (a failed
/// task, an unhealthy application) for this node. Never throws: a failure
/// is logged and dropped. In command-line mode nothing is written.
class KDNotifier
{
public:
    KDNotifier(const KDConfig& config, bool cliMode);

    /// One notification of `type` and `severity`: over the writer's own
    /// connection to nca.db on a single server (SQLite, or no connection),
    /// over `connection` and its transaction in a cluster. A repeat of a
    /// type already shown counts a repeat.
    void notify(KDbConnectionPtr connection, int type, int severity) const;

private:
    QString _installDir;
    QString _dataDir;
    int _nodeId;
    bool _cliMode;
};

#endif // KDNOTIFIER_H
