#ifndef KOVO_CALLTRACE_BLACKLIST_API_H
#define KOVO_CALLTRACE_BLACKLIST_API_H

/* The privacy filter as the tracer's capture side sees it: plain functions,
 * visible only inside the extension. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One byte range of a text to overwrite with '*'. Elements are malloc'ed; the
 * caller frees a list with kovo_calltrace_masking_pair_free. */
typedef struct _KMaskingPairList
{
    int32_t offset;
    int32_t length;
    struct _KMaskingPairList *nextElement;
} KMaskingPairList_t;

/* Loads the privacy lists from the installation's etc directory (the global
 * directives kovo.install_dir and kovo.webserver_type), switched by
 * kovo.enable_privacy: 0 when both lists were read, non-zero otherwise. */
int kovo_calltrace_init_blacklist(void);
/* The message of the last failed load (empty when none), malloc'ed. */
void kovo_calltrace_blacklist_errmsg(char **errmsg);
/* 1 when the function (of class `scope`, or a plain one when null) is on the
 * privacy function list, else 0. */
int kovo_calltrace_is_blacklist_function(const char *functionName, const char *scope);
/* The ranges of the `len` bytes at `buffer` that privacy expressions match, in
 * the order they are to be masked; null when none or the filter is off. */
KMaskingPairList_t *kovo_calltrace_is_blacklist_regex_matches_simple(const char *buffer, int len);
/* The same for a string value as the trace buffer encodes it (type byte 6,
 * length, [stored length,] bytes); null for any other value. */
KMaskingPairList_t *kovo_calltrace_is_blacklist_regex_matches(const char *buffer);
/* Frees a list and sets the pointer to null. */
void kovo_calltrace_masking_pair_free(KMaskingPairList_t **list);

#ifdef __cplusplus
}
#endif

#endif /* KOVO_CALLTRACE_BLACKLIST_API_H */
