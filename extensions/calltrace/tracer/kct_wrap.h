#ifndef KCT_WRAP_H
#define KCT_WRAP_H

/* The wrap list: internal functions chosen for tracing carry the wrap marker
 * in their function flags. */

#include <stddef.h>

typedef struct _kovo_watchedlist_entry {
    char *path;
    int path_length;
    int id;
} kovo_watchedlist_entry;

typedef struct _kovo_regexp_list kovo_regexp_list;

typedef struct _kovo_watchedlist {
    kovo_watchedlist_entry *entries;
    int size;
    int pos;
    kovo_regexp_list *regexp_list;
} kovo_watchedlist;

void kovo_monitor_watchedlist_init(kovo_watchedlist *list);
void kovo_monitor_watchedlist_add_path(kovo_watchedlist *list, const char *text, int length);
void kovo_monitor_watchedlist_update_regexp(kovo_watchedlist *list);
bool kovo_monitor_watchedlist_is_watched(const kovo_watchedlist *list, const char *name);
void kovo_monitor_watchedlist_shutdown(kovo_watchedlist *list);

/* Marks one function ("name" or "class::method"). */
void kovo_monitor_wrap_function(const char *name);
/* Reads a wrap file: one function name or prefix ("name*") a line. */
void kovo_wrap_function_from_file(const char *path, kovo_watchedlist *list);
/* Marks every function of the engine's function table whose name a prefix
 * of the list matches. */
void kovo_wrap_wildcard(kovo_watchedlist *list);
/* Builds the wrap list from the directive value (module start-up). */
void kovo_wrap_functions(const char *directive);

#endif /* KCT_WRAP_H */
