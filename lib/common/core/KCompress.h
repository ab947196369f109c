#ifndef KCOMPRESS_H
#define KCOMPRESS_H

#include <QtCore/QByteArray>

/// Compression helpers for data sent to peers that expect plain zlib streams.
class KCompress
{
public:
    /// The data as a zlib stream (header, deflate data, Adler-32) without any
    /// length prefix. Levels outside -1..9 fall back to -1, zlib's default.
    /// Empty input gives an empty result.
    static QByteArray zlibCompress(const QByteArray& data, int level);
};

#endif // KCOMPRESS_H
