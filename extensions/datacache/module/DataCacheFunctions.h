#ifndef DATACACHEFUNCTIONS_H
#define DATACACHEFUNCTIONS_H

#include "kovo_engine.h"

/// The fifteen kovo_shm_cache_* and kovo_disk_cache_* functions.
extern const kovo_function_entry datacache_functions[];

#endif // DATACACHEFUNCTIONS_H
