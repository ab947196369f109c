#ifndef STATMODFUNCTIONS_H
#define STATMODFUNCTIONS_H

#include "kovo_engine.h"

/// The module's PHP functions: oxlen_disable, kovo_urlscope_disable,
/// kovo_set_request_mvc (and its alias kovo_set_request_route),
/// oxlen_get_loaded_extensions and oxlen_remove_entries.
extern const kovo_function_entry statistics_functions[];

/// Makes the array `route` the request's route in the toolbar store and,
/// while the request counts for the per-URL statistics, its statistics key.
/// The text argument is not used.
void urlscope_set_request_mvc(kval* route, const char* unused);

#endif // STATMODFUNCTIONS_H
