#ifndef KOVO_PROCESS_MEMO_H
#define KOVO_PROCESS_MEMO_H

/* The one place of a process that every engine extension's copy of the
 * support library finds. Each extension is a shared object of its own with a
 * private copy of that library; this small shared library is loaded once per
 * process whichever extension needs it first, so what one extension keeps
 * here the others take. It holds one block of plain bytes under a key: no
 * pointer into an extension, which may be unloaded while the others run. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the block to keep: memory from malloc, which the place then owns,
 * and its size; NULL keeps nothing. */
typedef char *(*kovo_process_memo_make)(void *arg, size_t *size);
/* Takes what it needs of the block kept; the block is the place's. */
typedef void (*kovo_process_memo_use)(const char *data, size_t size, void *arg);

/* Calls `use` with the block kept under `key`. When the place keeps no block,
 * or one under another key, `make` makes it first, replacing the one kept;
 * when `make` gives NULL, `use` is not called. Both run on the caller's
 * thread under the place's lock, so a block is made once. */
__attribute__((visibility("default"))) void kovo_process_memo(const char *key, size_t key_size,
                                                              kovo_process_memo_make make,
                                                              kovo_process_memo_use use, void *arg);

#ifdef __cplusplus
}
#endif

#endif /* KOVO_PROCESS_MEMO_H */
