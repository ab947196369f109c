#include "KCompress.h"

QByteArray KCompress::zlibCompress(const QByteArray& data, int level)
{
    if (data.isEmpty())
        return QByteArray();
    if (level < -1 || level > 9)
        level = -1;
    // Qt's compressor puts the 4-byte big-endian size of the input in front
    // of the zlib stream; peers read the bare stream.
    QByteArray compressed = qCompress(data, level);
    if (compressed.size() <= 4)
        return QByteArray();
    return compressed.mid(4);
}
