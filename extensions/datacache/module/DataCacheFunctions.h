#ifndef DATACACHEFUNCTIONS_H
#define DATACACHEFUNCTIONS_H

#include "kovo_engine.h"

/// The fifteen kovo_shm_cache_* and kovo_disk_cache_* functions.
extern const kovo_function_entry datacache_functions[];

/// Request start and end for the functions' own request memory.
void kovo_datacache_functions_request_start();
void kovo_datacache_functions_request_end();

#endif // DATACACHEFUNCTIONS_H
