#include "KMCommandSerialization.h"

#include "KException.h"
#include "KMCommand.h"
#include "KMStreamFormat.h"

#include <QtCore/QDateTime>
#include <QtCore/QTimeZone>

#include <new>

namespace
{
/// Qt reads a date-time whose time-spec byte it does not know as one in a
/// time zone without a zone; writing such a value again crashes inside Qt.
bool wellFormed(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::QDateTime: {
        const QDateTime when = value.toDateTime();
        return when.timeSpec() != Qt::TimeZone || when.timeZone().isValid();
    }
    case QMetaType::QVariantList:
        for (const QVariant& item : value.toList())
            if (!wellFormed(item))
                return false;
        return true;
    case QMetaType::QVariantMap:
        for (const QVariant& item : value.toMap())
            if (!wellFormed(item))
                return false;
        return true;
    case QMetaType::QVariantHash:
        for (const QVariant& item : value.toHash())
            if (!wellFormed(item))
                return false;
        return true;
    default:
        return true;
    }
}
} // namespace

QByteArray KMCommandSerialization::serialize(const KMCommand* command) const
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    KMStreamFormat::apply(stream);
    stream << static_cast<qint32>(command->getType()) << command->getData();
    return bytes;
}

void KMCommandSerialization::unserialize(QByteArray bytes, KMCommand* command) const
{
    QDataStream stream(&bytes, QIODevice::ReadOnly);
    KMStreamFormat::apply(stream);
    qint32 type = 0;
    stream >> type;
    if (stream.status() != QDataStream::Ok)
        type = 0;
    if (type < KMCommand::CT_DELETE_ISSUE || type > KMCommand::CT_NO_OP)
        throw KException(QStringLiteral("KMCommandSerialization::unserialize-> Unknown command-type: %1").arg(type),
                         __FILE__, __LINE__);
    command->setType(static_cast<KMCommand::COMMAND_TYPES_t>(type));
    // A map cut short, or holding a value Qt cannot write again, leaves the
    // command without values.
    QVariantMap data;
    try {
        stream >> data;
    } catch (const std::bad_alloc&) {
        // Qt makes room for a list's announced count before reading it: a
        // count far beyond the message must not end the reader.
        stream.setStatus(QDataStream::ReadCorruptData);
    }
    if (stream.status() != QDataStream::Ok || !wellFormed(data))
        data.clear();
    command->getData() = data;
}

QByteArray KMCommandSerialization::packAggKeys(const QList<QByteArray>& keys)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    KMStreamFormat::apply(stream);
    stream << static_cast<qint32>(keys.size());
    for (const QByteArray& key : keys)
        stream << key;
    return bytes;
}
