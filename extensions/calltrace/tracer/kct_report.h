#ifndef KCT_REPORT_H
#define KCT_REPORT_H

/* What the tracer tells others about its dumps: every written dump goes to
 * the event daemon as a tracing record, every failed one to the node daemon
 * as a task carrying the error text. */

#include "kct_globals.h"

/* Reports a written dump (full trace or lite profile) to the event daemon.
 * 0 when handled (also when sending failed, which is logged); -1 when the
 * events transport directive is unusable. */
int kovo_report_dump(const kovo_trace_data *data);

/* The report of a dump written inside a crash signal is sent from the signal
 * itself: a worker that the signal kills never reaches request end. What needs
 * the heap, Qt or name resolution is done here beforehand, at the start of a
 * request that dumps on a crash, once its trace data (host, URLs) are set. */
void kct_crash_report_prepare(const kovo_trace_data *data);

/* At request end: the prepared report, which names this request, is dropped. */
void kct_crash_report_discard(void);

/* Async-signal-safe: sends the prepared report with the crash dump's path,
 * id and size. True when the event daemon took the whole message. */
bool kct_crash_report_send(const char *path, const char *id, uint64_t size);

/* Notification type of a failed dump write. */
#define KCT_NOTIFY_DUMP_WRITE_FAILED 0
/* Task type of the node daemon for a failed dump write. */
#define KCT_NCA_TASK_CALLTRACE_WRITE_ERROR 71

/* Queues the node daemon's task for a failed dump with the message as its
 * payload, without waiting for it. 0 when handled (also when the insert
 * failed, which is logged); -1 for another notification type or without the
 * installation information. */
int kovo_notify_dump_failure(const char *message, int type);

/* Reports a tracer problem as a monitor event through the monitor rules
 * (type 0: a failed dump write, 1: a truncated dump, else a custom event);
 * sent only when a rule matches. 0 when handled, -1 when a directive is
 * unusable. */
int kovo_report_event(int type, const char *data);

#endif /* KCT_REPORT_H */
