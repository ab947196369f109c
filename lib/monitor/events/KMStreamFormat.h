#ifndef KMSTREAMFORMAT_H
#define KMSTREAMFORMAT_H

#include <QtCore/QDataStream>

/// The fixed data-stream encoding of every monitor byte form. Both ends of the
/// events socket and the stored blobs rely on it, so it is pinned here rather
/// than left to the Qt library's default, which changes between Qt versions.
class KMStreamFormat
{
public:
    static void apply(QDataStream& stream)
    {
        stream.setVersion(QDataStream::Qt_5_5);
        stream.setByteOrder(QDataStream::BigEndian);
        stream.setFloatingPointPrecision(QDataStream::DoublePrecision);
    }

    /// Reads one item and stores it only when the stream delivered it whole, so
    /// a short or corrupt buffer leaves the target as it was.
    template <typename T> static bool read(QDataStream& stream, T& target)
    {
        T value{};
        stream >> value;
        if (stream.status() != QDataStream::Ok)
            return false;
        target = value;
        return true;
    }
};

#endif // KMSTREAMFORMAT_H
