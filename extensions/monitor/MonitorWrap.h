#ifndef MONITORWRAP_H
#define MONITORWRAP_H

// The process's table of watched functions, built from the rules' function
// lists and the statistics' patterns, and the two entry points through which
// the execution hooks report a slow or failing watched function.

#include "FunctionWatchInfo.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QSet>

class KMFunctionErrorResolver;

/// The process's function-error resolver.
extern KMFunctionErrorResolver errorResolver;

/// Builds the table from the current lists (the resolvers file first, when named).
void wrap_functions_startup(const char* funcErrorFilename);
/// Switches every entry off; the next start-up switches the listed ones on again.
void wrap_function_reset();
void kovo_wrap_function_from_list(const QSet<QByteArray>& funcs, qint32 watch_type);
void kovo_wrap_function_from_list(const QList<QByteArray>& funcs, qint32 watch_type);
void wrap_network_funcs_for_stats();
/// The watch type of the lower-cased name, or WATCH_NONE; `isDisabled` is
/// set only when an entry matches.
qint32 kovo_monitor_get_watch_type(const char* function, size_t length, bool& isDisabled);
void wrap_functions_shutdown();

void report_function_slow_exec_event(qint64 execTime);
void report_function_error_event(const char* errorText);

#endif // MONITORWRAP_H
