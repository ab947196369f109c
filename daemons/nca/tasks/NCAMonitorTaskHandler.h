#ifndef NCAMONITORTASKHANDLER_H
#define NCAMONITORTASKHANDLER_H

#include "KDbConnectionPtr.h"

#include <QtCore/QStringList>

class KDbConnection;
class NCA;
class NCATask;
class NCAConfig;

/// The tasks that keep a node's monitoring and tracing in step with the
/// management database: the monitor-rules file (20), the APM URL rules
/// (62, 63), the monitor up-time stamp (64) and the code-trace dumps (58, 71).
class NCAMonitorTaskHandler
{
public:
    /// Enters the rows of its task ids, each with its operation, in the
    /// dispatch table.
    static void installAll();

    /// Rewrites "monitor_rules.json"; raises event 47 after a successful
    /// replacement when raiseEvent is set.
    static void doExportMonitorRules(NCATask& task, KDbConnection& connection, bool raiseEvent);
    /// The same without the event (cluster join, enable, deployment restart).
    static void exportMonitorRules(NCATask& task, KDbConnection& connection);
    static void doCreateApmRule(NCATask& task);
    static void doDeleteApmRule(NCATask& task);
    static void doResetMonitorCache();
    static void doDeleteCalltrace(NCATask& task, KDbConnectionPtr connection);
    static void doNotifyCalltraceWriteError(NCATask& task, KDbConnection& connection);
    /// Touches "apm_update" in the temporary directory, which tells the
    /// statistics extension to reload its URL rules.
    static void apmRulesUpdated(const NCAConfig& config);

    /// Whether an id has the form of a trace id (letters, digits, '_', '-').
    static bool isTraceId(const QString& id);
};

#endif // NCAMONITORTASKHANDLER_H
