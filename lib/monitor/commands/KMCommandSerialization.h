#ifndef KMCOMMANDSERIALIZATION_H
#define KMCOMMANDSERIALIZATION_H

#include <QtCore/QByteArray>
#include <QtCore/QList>

class KMCommand;

/// The wire form of a command: a data stream in the monitor's pinned format
/// holding the type (32-bit) and the map of named values.
class KMCommandSerialization
{
public:
    QByteArray serialize(const KMCommand* command) const;
    /// Throws KException "KMCommandSerialization::unserialize-> Unknown
    /// command-type: %1" for a type outside 1 to 9 (0 for a short message).
    void unserialize(QByteArray bytes, KMCommand* command) const;

    /// The packed "agg-keys" value of CT_DELETE_MULTIPLE_ISSUE_FROM_CACHE: a
    /// 32-bit count, then each key as a byte array.
    static QByteArray packAggKeys(const QList<QByteArray>& keys);
};

#endif // KMCOMMANDSERIALIZATION_H
