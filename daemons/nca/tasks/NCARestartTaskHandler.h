#ifndef NCARESTARTTASKHANDLER_H
#define NCARESTARTTASKHANDLER_H

#include "KDbConnectionPtr.h"

class KDbConnection;
class NCA;
class NCATask;
class NCAConfig;
struct NCAContext;

/// Restarts of the whole node by restart type (task 0), restarts and stops
/// of single components (15-19, 29, 73, 32-35) and of the web server (38,
/// 65), all through the restart manager, between the events that the audit,
/// status and message handlers listen to.
class NCARestartTaskHandler
{
public:
    enum RestartType
    {
        Full = 0,
        Selective = 1,
        ForJoin = 2,
        ForDisconnect = 3,
    };
    /// Components of a single restart (not the channel daemon ids).
    enum Daemon
    {
        PHP = 0,
        Eventd = 1,
        Sessd = 2,
        Taskd = 3,
        Apd = 4,
        JavaBridge = 5,
        WebServer = 6,
        Statsd = 7,
    };

    /// Enters the rows of its task ids, each with its operation, in the
    /// dispatch table.
    static void installAll();

    /// False when the restart was refused on event 7 (queued restarts only).
    static bool doRestartServer(NCATask& task, KDbConnection& connection, bool queued, int restartType);
    static void doRestartDaemon(NCATask& task, int daemon, KDbConnection& connection);
    static void doStopDaeamon(NCATask& task, KDbConnection& connection);
    static void doRestartWebServerForDeployment(NCATask& task, KDbConnection& connection);
    static void doStopStartWebServer(NCATask& task, KDbConnectionPtr connection);
    /// The daemon's own restarts (after a join or a disconnect): not queued,
    /// so never refused and without the final status write.
    static void restartServer(KDbConnectionPtr connection, const NCAConfig& config, int restartKind, bool flag,
                              const NCAContext& context);
};

#endif // NCARESTARTTASKHANDLER_H
