#ifndef PAGECACHEFUNCTIONS_H
#define PAGECACHEFUNCTIONS_H

// The page cache's PHP functions, in the module's function table.

#include "kovo_engine.h"

extern const kovo_function_entry kovopagecache_functions[];

#endif // PAGECACHEFUNCTIONS_H
