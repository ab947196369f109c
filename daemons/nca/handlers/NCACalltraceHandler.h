#ifndef NCACALLTRACEHANDLER_H
#define NCACALLTRACEHANDLER_H

#include "KDbConnectionPtr.h"
#include "KEventHandler.h"

class NCACalltraceEvent;
class NCAEventDispatcher;

/// Deletes code traces (event 95): their trace_files rows, the monitor
/// events' references to them and their dump files. A database whose
/// content another user writes (NCAStoreReader::readsThrough) is changed
/// through the store reader, as that user.
class NCACalltraceHandler : public KEventHandler
{
public:
    explicit NCACalltraceHandler(NCAEventDispatcher* dispatcher);
    ~NCACalltraceHandler() override;

    /// The tracing and monitor databases: the event's own connection in a
    /// cluster, private SQLite connections on a single server.
    KDbConnectionPtr getCalltraceDbConn(const NCACalltraceEvent& event) const;
    KDbConnectionPtr getMonitorDbConn(const NCACalltraceEvent& event) const;

    void onDeleteCalltrace(NCACalltraceEvent& event);
};

#endif // NCACALLTRACEHANDLER_H
