#ifndef NCADATACACHEENTRYDELETEDPAYLOAD_H
#define NCADATACACHEENTRYDELETEDPAYLOAD_H

#include <QtCore/QString>
#include <QtCore/QStringList>

/// What the data-cache tasks delete: the storage ("shm" or "disk") and the
/// entry keys or namespaces, as the data-cache extension queues them.
class NCADataCacheEntryDeletedPayload
{
public:
    NCADataCacheEntryDeletedPayload() = default;
    virtual ~NCADataCacheEntryDeletedPayload() = default;

    /// Reads {"cache": "...", "keys": ["...", ...]}; other members are
    /// ignored. Throws KException when the text does not have that form.
    static NCADataCacheEntryDeletedPayload fromString(const QString& text);

    QString _cache;
    QStringList _keys;
};

#endif // NCADATACACHEENTRYDELETEDPAYLOAD_H
