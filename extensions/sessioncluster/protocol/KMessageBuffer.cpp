#include "KMessageBuffer.h"

#include "KException.h"

#include <QtCore/QtEndian>

#include <cstdlib>
#include <cstring>
#include <zlib.h>

KMessageBuffer::KMessageBuffer(const QByteArray& type, bool prependDigest, bool autoHostToNetwork)
    : _type(type), _bufStart(prependDigest ? 4 : 0), _autoHostToNetwork(autoHostToNetwork)
{
    if (_bufStart > 0) {
        _provider._data = static_cast<char*>(std::calloc(1, size_t(_bufStart)));
        if (!_provider._data)
            throw KException(QStringLiteral("Can't realloc %1 bytes").arg(_bufStart));
        _provider._size = quint32(_bufStart);
    }
}

KMessageBuffer::~KMessageBuffer()
{
    std::free(_provider._data);
}

void KMessageBuffer::addField(const QByteArray& name, qint32 size)
{
    if (_key2OffsetAndSize.contains(name))
        throw KException(QStringLiteral("field already exists (%1)").arg(QString::fromLatin1(name)));
    if (_setOnly)
        throw KException("not safe to addField() after setField() have been called");
    const qint64 newSize = qint64(_bufStart) + _bufSize + size;
    void* grown = size < 0 || newSize > 0x7fffffff ? nullptr : std::realloc(_provider._data, size_t(newSize));
    if (!grown)
        throw KException(QStringLiteral("Can't realloc %1 bytes").arg(newSize));
    _provider._data = static_cast<char*>(grown);
    _provider._size = quint32(newSize);
    std::memset(_provider._data + _bufStart + _bufSize, 0, size_t(size));
    _key2OffsetAndSize.insert(name, qMakePair(_bufSize, size));
    _bufSize += size;
}

const QPair<qint32, qint32>& KMessageBuffer::field32(const QByteArray& name) const
{
    const auto it = _key2OffsetAndSize.constFind(name);
    if (it == _key2OffsetAndSize.constEnd())
        throw KException(QStringLiteral("field '%1' doesn't exist").arg(QString::fromLatin1(name)));
    if (it->second != 4)
        throw KException(QStringLiteral("can't set field to size %1, since field size is %2").arg(4).arg(it->second));
    return *it;
}

qint32 KMessageBuffer::getField32(const QByteArray& name) const
{
    const qint32 offset = field32(name).first;
    qint32 value;
    std::memcpy(&value, _provider._data + _bufStart + offset, sizeof value);
    return _autoHostToNetwork ? qFromBigEndian(value) : value;
}

void KMessageBuffer::setField32(const QByteArray& name, qint32 value)
{
    const qint32 offset = field32(name).first;
    if (_autoHostToNetwork)
        value = qToBigEndian(value);
    std::memcpy(_provider._data + _bufStart + offset, &value, sizeof value);
    _setOnly = true;
}

quint32 KMessageBuffer::fieldsDigest() const
{
    const uLong start = adler32(0L, Z_NULL, 0);
    if (_bufSize == 0)
        return quint32(start);
    return quint32(adler32(start, reinterpret_cast<const Bytef*>(_provider._data + _bufStart), uInt(_bufSize)));
}

void KMessageBuffer::updateDigest()
{
    if (_bufStart == 0)
        throw KException("message does not include a prependDigest option");
    qToBigEndian(fieldsDigest(), _provider._data);
}

bool KMessageBuffer::verifyDigest() const
{
    if (_bufStart == 0)
        throw KException("message does not include a prependDigest option");
    return qFromBigEndian<quint32>(_provider._data) == fieldsDigest();
}

QString KMessageBuffer::toString() const
{
    return QStringLiteral("To be implemented");
}
