#include "KMCommandSerialization.h"

#include "KException.h"
#include "KMCommand.h"
#include "KMStreamFormat.h"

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
    // A map cut short leaves the command without values.
    QVariantMap data;
    stream >> data;
    if (stream.status() != QDataStream::Ok)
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
