#ifndef DEPLOYMENTBYTES_H
#define DEPLOYMENTBYTES_H

#include <QtCore/QByteArray>

#include <cstdint>

/// Package-like bytes of every value, zero bytes included, different per seed.
inline QByteArray deploymentBytes(int size, uint32_t seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    uint32_t state = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

#endif // DEPLOYMENTBYTES_H
