#ifndef KOVO_PROCESS_ROOM_H
#define KOVO_PROCESS_ROOM_H

/* Rooms of the process that every engine extension's copy of the support
 * library finds, beside the memo block: memory kept under a key for the rest
 * of the process, for state that all the copies share and change (the
 * daemon users' reader keeps its state in one). Never freed, so that a
 * signal handler may read a room up to the process's end; its maker puts no
 * pointer into an extension in it. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets up a new room (zeroed `size` bytes) in place. */
typedef void (*kovo_process_room_make)(void *room);

/* The room kept under `key`, `size` bytes aligned as malloc aligns. The first
 * caller with the key gets it made by `make`, on the caller's thread under
 * the place's lock; later ones get that room. NULL when the key holds a room
 * of another size (a maker of another layout) or memory runs out. */
__attribute__((visibility("default"))) void *kovo_process_room(const char *key, size_t key_size, size_t size,
                                                               kovo_process_room_make make);

#ifdef __cplusplus
}
#endif

#endif /* KOVO_PROCESS_ROOM_H */
