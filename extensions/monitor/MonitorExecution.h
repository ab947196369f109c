#ifndef MONITOREXECUTION_H
#define MONITOREXECUTION_H

// The execution hooks: every call of a watched function is timed and its
// failures resolved; output is counted; the request-level events are raised
// at request end.

#include "kovo_engine.h"

void monitor_execution_startup();
void monitor_execution_shutdown();
void monitor_execution_start_request();
void monitor_execution_stop_request();
/// Frees the request's records of user functions, clearing each one's slot
/// first: an op array that an opcode cache keeps must not point at a freed
/// record in the next request.
void monitor_execution_free_request_records();
/// False when the op array's function is never watched.
bool kovo_monitor_is_wrap_needed(kovo_op_array* op_array, bool& isDisabled);
/// Gives the internal functions that are watched or timed a fresh record.
void kovo_monitor_initialize_internal_functions();
/// The request's peak memory in whole kilobytes.
double kovo_monitor_check_memory();

#endif // MONITOREXECUTION_H
