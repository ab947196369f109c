// The process's rooms, shared by every extension that finds this library.

#include "kovo_process_room.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

namespace {

struct Room {
    Room *next;
    char *key;
    size_t keySize;
    size_t size;
    void *memory;
};

// Trivially destroyed: the rooms stay reachable after every destructor.
std::mutex g_lock;
Room *g_rooms = nullptr;

} // namespace

void *kovo_process_room(const char *key, size_t key_size, size_t size, kovo_process_room_make make)
{
    const std::lock_guard<std::mutex> locked(g_lock);
    for (const Room *room = g_rooms; room; room = room->next) {
        if (room->keySize == key_size && memcmp(room->key, key, key_size) == 0) {
            return room->size == size ? room->memory : nullptr;
        }
    }
    Room *room = static_cast<Room *>(calloc(1, sizeof(Room)));
    char *copy = static_cast<char *>(malloc(key_size ? key_size : 1));
    void *memory = calloc(1, size ? size : 1);
    if (!room || !copy || !memory) {
        free(room);
        free(copy);
        free(memory);
        return nullptr;
    }
    memcpy(copy, key, key_size);
    *room = Room{g_rooms, copy, key_size, size, memory};
    make(memory);
    g_rooms = room;
    return memory;
}
