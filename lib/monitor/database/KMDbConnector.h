#ifndef KMDBCONNECTOR_H
#define KMDBCONNECTOR_H

#include <QtCore/QString>

class KMDbInitData;

/// Opens the monitor's databases in the registry (KMDatabase): the
/// deployment, monitor and tracing databases, waiting for an unreachable
/// MySQL server, creates the SQLite schemas and checks the cluster schema's
/// version. Logs on MON_LOG.
class KMDbConnector
{
public:
    /// The cluster schema version this code writes.
    static const char* const SUPPORTED_SCHEMA_VERSION;

    /// Registers and opens the three databases; on SQLite creates both
    /// schemas and names the tracing description's file calltrace.db beside
    /// monitor.db. Blocks while the server is unreachable, trying again every
    /// retryDelay() seconds, unless `waitForServer` is false (then an
    /// unreachable server gives false at once). False when the monitor or
    /// tracing database cannot be opened for another reason.
    static bool connectToDb(KMDbInitData* dbInitData, KMDbInitData* deploymentDbInitData,
                            KMDbInitData* tracingDbInitData, bool waitForServer = true);
    /// Why the last connectToDb gave false (the error of the database that
    /// could not be opened); empty after one that came through.
    static QString lastFailure();
    static bool createSchema();
    static bool createTracingDbSchema();
    /// On a cluster database of the supported schema version, creates the
    /// indexes that its layout lacks; a failure is logged and changes nothing
    /// else.
    static void createMissingIndexes();
    /// The cluster (or SQLite) schema version; empty when it cannot be read.
    static QString schemaVersion();
    /// True when the schema version is the supported one. A mismatch is
    /// logged once until the version is right again.
    static bool verifyDbVersion();

    /// Seconds between attempts to reach the database server (60).
    static int retryDelay();
    static void setRetryDelay(int seconds);
    /// For a stop: a wait for the server ends at once, and so does any later
    /// one, with KException "Stopped while waiting for the database server".
    /// An attempt that needs no wait still goes through.
    static void stopWaiting();
    /// Called on the waiting thread about five times a second while it waits
    /// (the daemon acts on its signals there), and once before each wait.
    static void setWaitTick(void (*tick)());

private:
    KMDbConnector() = delete;
    static bool runSchema(int dbType, const char* schema);
    /// retryDelay() seconds in slices, calling the tick and honouring stopWaiting().
    static void waitBeforeRetry();
};

#endif // KMDBCONNECTOR_H
