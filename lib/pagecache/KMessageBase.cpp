#include "KMessageBase.h"

#include <QtCore/QDataStream>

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
