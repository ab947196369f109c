/*
 * Compiles the byte-array queue's members for KMutex.
 */
#include "KCyclicBuffer.h"

// Without this, code relying on the header's extern declaration may not link.
template class KCyclicBuffer<KMutex>;
