// Request and persistent memory with the accounting behind the memory-usage
// functions. Request blocks are chained so that request end frees them all.

#include "kovo_internal.h"

#include <stdlib.h>
#include <string.h>

namespace {

struct BlockHeader {
    BlockHeader *prev;
    BlockHeader *next;
    size_t size;
    size_t tracked; // 1 when in the request list
};
static_assert(sizeof(BlockHeader) % 16 == 0, "payload keeps malloc alignment");

BlockHeader *g_requestBlocks = nullptr;
bool g_inRequest = false;
size_t g_used = 0;
size_t g_peak = 0;
kovo_long g_scripted = 0;

void outOfMemory(size_t size)
{
    fprintf(stderr, "Out of memory (tried to allocate %zu bytes)\n", size);
    abort();
}

inline BlockHeader *headerOf(void *p)
{
    return static_cast<BlockHeader *>(p) - 1;
}

void link(BlockHeader *h, bool tracked)
{
    h->tracked = tracked ? 1 : 0;
    if (h->tracked) {
        h->prev = nullptr;
        h->next = g_requestBlocks;
        if (g_requestBlocks) {
            g_requestBlocks->prev = h;
        }
        g_requestBlocks = h;
    } else {
        h->prev = h->next = nullptr;
    }
}

void unlink(BlockHeader *h)
{
    if (!h->tracked) {
        return;
    }
    if (h->prev) {
        h->prev->next = h->next;
    } else {
        g_requestBlocks = h->next;
    }
    if (h->next) {
        h->next->prev = h->prev;
    }
}

void account(size_t added, size_t removed)
{
    g_used += added;
    g_used -= removed;
    size_t total = g_used + (g_scripted > 0 ? size_t(g_scripted) : 0);
    if (total > g_peak) {
        g_peak = total;
    }
}

} // namespace

void *emalloc(size_t size)
{
    BlockHeader *h = static_cast<BlockHeader *>(malloc(sizeof(BlockHeader) + size));
    if (!h) {
        outOfMemory(size);
    }
    h->size = size;
    link(h, g_inRequest);
    account(size, 0);
    return h + 1;
}

void *ecalloc(size_t nmemb, size_t size)
{
    size_t total = nmemb * size;
    if (size && total / size != nmemb) {
        outOfMemory(total);
    }
    void *p = emalloc(total);
    memset(p, 0, total);
    return p;
}

void *erealloc(void *ptr, size_t size)
{
    if (!ptr) {
        return emalloc(size);
    }
    BlockHeader *old = headerOf(ptr);
    size_t oldSize = old->size;
    // A block keeps its lifetime: memory taken outside a request is not freed at request end.
    bool tracked = old->tracked != 0;
    unlink(old);
    BlockHeader *h = static_cast<BlockHeader *>(realloc(old, sizeof(BlockHeader) + size));
    if (!h) {
        outOfMemory(size);
    }
    h->size = size;
    link(h, tracked);
    account(size, oldSize);
    return h + 1;
}

void efree(void *ptr)
{
    if (!ptr) {
        return;
    }
    BlockHeader *h = headerOf(ptr);
    unlink(h);
    account(0, h->size);
    free(h);
}

char *estrdup(const char *s)
{
    size_t len = strlen(s);
    char *p = static_cast<char *>(emalloc(len + 1));
    memcpy(p, s, len + 1);
    return p;
}

char *estrndup(const char *s, size_t length)
{
    char *p = static_cast<char *>(emalloc(length + 1));
    memcpy(p, s, length);
    p[length] = '\0';
    return p;
}

void *ememdup(const void *src, size_t size)
{
    void *p = emalloc(size);
    memcpy(p, src, size);
    return p;
}

void *pemalloc(size_t size, int persistent)
{
    if (!persistent) {
        return emalloc(size);
    }
    void *p = malloc(size ? size : 1);
    if (!p) {
        outOfMemory(size);
    }
    return p;
}

void *perealloc(void *ptr, size_t size, int persistent)
{
    if (!persistent) {
        return erealloc(ptr, size);
    }
    void *p = realloc(ptr, size ? size : 1);
    if (!p) {
        outOfMemory(size);
    }
    return p;
}

void pefree(void *ptr, int persistent)
{
    if (persistent) {
        free(ptr);
    } else {
        efree(ptr);
    }
}

char *pestrdup(const char *s, int persistent)
{
    if (!persistent) {
        return estrdup(s);
    }
    char *p = strdup(s);
    if (!p) {
        outOfMemory(strlen(s));
    }
    return p;
}

size_t kovo_memory_usage(int)
{
    kovo_long total = kovo_long(g_used) + g_scripted;
    return total > 0 ? size_t(total) : 0;
}

size_t kovo_memory_peak_usage(int)
{
    return g_peak;
}

void kovo_alloc_request_start()
{
    g_inRequest = true;
    g_scripted = 0;
    g_peak = g_used;
}

void kovo_alloc_request_end()
{
    // Everything still held in request memory goes now, as the engine promises.
    while (g_requestBlocks) {
        BlockHeader *h = g_requestBlocks;
        g_requestBlocks = h->next;
        g_used -= h->size;
        free(h);
    }
    g_inRequest = false;
    g_scripted = 0;
}

void kovo_alloc_scripted(kovo_long delta)
{
    g_scripted += delta;
    if (g_scripted < 0) {
        g_scripted = 0;
    }
    account(0, 0);
}
