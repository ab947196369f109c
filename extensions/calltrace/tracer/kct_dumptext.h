#ifndef KCT_DUMPTEXT_H
#define KCT_DUMPTEXT_H

/* The text forms of a dump, for reading a trace by eye: the simple form lists
 * every record with its fields, the verbose form one indented line per call
 * with its outcome and duration. Both print the request's buffer as it is
 * (mask it first). */

#include <stdio.h>

void kovo_monitor_store_dump_simple(FILE *file);
void kovo_monitor_store_dump_verbose(FILE *file);

#endif /* KCT_DUMPTEXT_H */
