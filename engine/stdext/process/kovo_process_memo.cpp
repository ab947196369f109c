// The process's one memo block, shared by every extension that links it.

#include "kovo_process_memo.h"

#include <stdlib.h>

#include <mutex>
#include <string>

namespace {

struct Memo {
    std::mutex lock;
    std::string key;
    char *block = nullptr;
    size_t size = 0;
    // Freed when the library is unloaded, with the last extension that used it.
    ~Memo() { free(block); }
};

Memo g_memo;

} // namespace

void kovo_process_memo(const char *key, size_t key_size, kovo_process_memo_make make, kovo_process_memo_use use,
                       void *arg)
{
    const std::lock_guard<std::mutex> locked(g_memo.lock);
    if (!g_memo.block || g_memo.key.compare(0, std::string::npos, key, key_size) != 0) {
        size_t size = 0;
        char *made = make(arg, &size);
        if (!made) {
            return;
        }
        free(g_memo.block);
        g_memo.block = made;
        g_memo.size = size;
        g_memo.key.assign(key, key_size);
    }
    use(g_memo.block, g_memo.size, arg);
}
