#ifndef KCT_LITE_H
#define KCT_LITE_H

/* The lite profiler: instead of records, a call tree of the request in
 * memory, folded at request end into one entry per function (calls,
 * inclusive and exclusive time, memory, callees) and written as a JSON
 * document. */

#include "kovo_engine.h"

/* Starts the request's profile (request start in lite mode). */
void calltrace_init_tree(void);
/* Open and close a node around a user or an internal call; nothing happens
 * while no profile runs. The before-hooks return 1. */
int calltrace_before_user_function(kovo_function *func);
void calltrace_after_user_function(kovo_function *func);
int calltrace_before_internal_function(kovo_function *func);
void calltrace_after_internal_function(kovo_function *func);
/* Folds the tree and writes the profile to the open descriptor (closed
 * here); `path` names the file in failure notifications. False when the
 * profile was not written whole. */
bool calltrace_dump_tree(int fd, const char *path);
/* The notification of a profile file that could not be created. */
void kct_notify_lite_open_failure(const char *path, int error);
/* Frees the tree and the name map. */
void calltrace_cleanup_tree(void);

#endif /* KCT_LITE_H */
