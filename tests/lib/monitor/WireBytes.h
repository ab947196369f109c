#ifndef WIREBYTES_H
#define WIREBYTES_H

#include "KMStreamFormat.h"

#include <QtCore/QByteArray>
#include <QtCore/QDataStream>
#include <QtCore/QString>

#include <cstring>

// Builds expected byte forms by hand (big-endian, byte arrays with a 32-bit
// length, 0xFFFFFFFF for null), independent of the data-stream code under test.
class WireBytes
{
public:
    WireBytes& i8(int v)
    {
        _b.append(static_cast<char>(v & 0xFF));
        return *this;
    }
    WireBytes& i16(int v) { return i8(v >> 8).i8(v); }
    WireBytes& i32(qint64 v)
    {
        const quint32 u = static_cast<quint32>(v);
        return i8(u >> 24).i8(u >> 16).i8(u >> 8).i8(u);
    }
    WireBytes& boolean(bool v) { return i8(v ? 1 : 0); }
    WireBytes& bytes(const QByteArray& v)
    {
        if (v.isNull())
            return i32(0xFFFFFFFF);
        i32(v.size());
        _b.append(v);
        return *this;
    }
    WireBytes& null() { return i32(0xFFFFFFFF); }
    WireBytes& f64(double d)
    {
        quint64 u = 0;
        std::memcpy(&u, &d, sizeof u);
        return i32(static_cast<qint64>(u >> 32)).i32(static_cast<qint64>(u & 0xFFFFFFFFu));
    }
    WireBytes& text(const QString& s)
    {
        if (s.isNull())
            return i32(0xFFFFFFFF);
        i32(s.size() * 2);
        for (QChar c : s)
            i16(c.unicode());
        return *this;
    }
    WireBytes& raw(const QByteArray& v)
    {
        _b.append(v);
        return *this;
    }
    const QByteArray& data() const { return _b; }

private:
    QByteArray _b;
};

// The byte form a record writes on a stream of the monitor's encoding.
template <typename Record> QByteArray toWire(const Record& record)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    KMStreamFormat::apply(stream);
    record.toByteArray(stream);
    return bytes;
}

// Reads a record from bytes; false when the record says the bytes fell short.
template <typename Record> bool fromWire(const QByteArray& bytes, Record& record)
{
    QDataStream stream(bytes);
    KMStreamFormat::apply(stream);
    return record.fromByteArray(stream);
}

#endif // WIREBYTES_H
