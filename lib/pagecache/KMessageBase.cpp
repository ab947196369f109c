#include "KMessageBase.h"

#include <QtCore/QDataStream>
#include <QtCore/QtEndian>

KMessageBase::KMessageBase(Type_t messageType) : _messageType(messageType) {}

KMessageBase::~KMessageBase() = default;

QByteArray KMessageBase::serialize()
{
    QByteArray body;
    QDataStream stream(&body, QIODevice::ReadWrite);
    prepareStream(stream);
    toByteArray(stream);
    return body;
}

void KMessageBase::unserialize(const QByteArray& body)
{
    QDataStream stream(body);
    prepareStream(stream);
    fromByteArray(stream);
}

void KMessageBase::prepareStream(QDataStream& stream)
{
    // The peer's version; the types used here encode alike in every 5.x version.
    stream.setVersion(QDataStream::Qt_5_5);
    stream.setByteOrder(QDataStream::BigEndian);
}

void KMessageBase::appendToFrame(QByteArray& frame)
{
    appendInt32(frame, _messageType);
    appendBytes(frame, serialize());
}

void KMessageBase::appendInt32(QByteArray& out, qint32 value)
{
    char bytes[4];
    qToBigEndian(value, bytes);
    out.append(bytes, 4);
}

void KMessageBase::appendInt64(QByteArray& out, qint64 value)
{
    char bytes[8];
    qToBigEndian(value, bytes);
    out.append(bytes, 8);
}

void KMessageBase::appendBytes(QByteArray& out, const QByteArray& bytes)
{
    if (bytes.isNull()) {
        appendInt32(out, -1);
        return;
    }
    appendInt32(out, bytes.size());
    out.append(bytes);
}
