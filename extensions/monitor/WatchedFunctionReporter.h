#ifndef WATCHEDFUNCTIONREPORTER_H
#define WATCHEDFUNCTIONREPORTER_H

#include "MonitorClock.h"
#include "kovo_engine.h"

#include <QtCore/QByteArray>

struct FunctionErrorResolveData;
struct kovo_monitor_event_report_data;
class KMStatistics;
class KReqbar;

/// Times one watched function's calls and reports what they did: database
/// and network time to the statistics, slow calls, and failed calls with the
/// error text the resolver finds.
class WatchedFunctionReporter
{
public:
    enum Flags : unsigned long
    {
        INITIALIZED = 1,
        DB_FUNCTION = 2,
        NETWORK_FUNCTION = 4,
        SESSION_START = 8,
        COLLECTING = 0x10
    };

    WatchedFunctionReporter() = default;
    /// The first call classifies the function; every call starts the timer.
    void initialize(kovo_monitor_event_report_data* reportData, kovo_execute_data* execute_data);
    /// After the call; the finished call's frame is the current one.
    void report(kval* returnValue);
    /// Forgets the statistics and toolbar objects (module shutdown frees them).
    static void resetStatics();

private:
    bool timed() const;

    unsigned long _flags = 0;
    kovo_monitor_event_report_data* _reportData = nullptr;
    QByteArray _scope;
    QByteArray _functionName;
    kovo_monitor_timestamp _start{0, 0};

    static KMStatistics* _stats;
    static KReqbar* _reqbar;
};

/// What the monitor keeps for one function, in the function's reserved slot.
struct kovo_monitor_event_report_data
{
    int watch_type = 1; // WATCH_UNKNOWN
    void (*report_error_func)(const char*) = nullptr;
    void (*report_long_func)(qint64) = nullptr;
    FunctionErrorResolveData* error_resolve_data = nullptr;
    WatchedFunctionReporter _reporter;
    /// The user function whose slot holds the record (null for internal ones).
    kovo_op_array* op_array = nullptr;
};

#endif // WATCHEDFUNCTIONREPORTER_H
