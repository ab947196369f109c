#ifndef KCTHUGEPAGES_H
#define KCTHUGEPAGES_H

// The document of a large dump is about as large as the dump, its string
// table a good part of it, and their memory is mostly fresh from the system:
// the allocator hands blocks of tens of megabytes back when they are freed. Every fresh page costs a fault, which on
// a virtual machine under load costs about as much as converting the bytes the
// page holds. Asked for huge pages before it is written, such a buffer takes
// one fault per 2 MiB instead of one per 4 KiB.

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace KCTHugePages
{
constexpr size_t PageSize = size_t(2) << 20;
/// Smaller buffers are left alone: mostly reused memory.
constexpr size_t LargeSize = size_t(4) << 20;

/// Asks for huge pages over the whole huge pages inside [p, p + bytes) of a
/// large buffer: a hint that changes none of its bytes, and that covers no
/// memory outside the buffer, whoever allocated it.
inline void advise(void* p, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    if (bytes < LargeSize)
        return;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + PageSize - 1) & ~uintptr_t(PageSize - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~uintptr_t(PageSize - 1);
    if (end > start)
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}
} // namespace KCTHugePages

#endif // KCTHUGEPAGES_H
