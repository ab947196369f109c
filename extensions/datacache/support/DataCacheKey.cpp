#include "DataCacheKey.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <cstring>

QByteArray DataCacheKey::untilNul(const char* text, size_t length)
{
    if (!text)
        return QByteArray();
    const void* nul = std::memchr(text, '\0', length);
    return QByteArray(text, int(nul ? static_cast<const char*>(nul) - text : qint64(length)));
}

QByteArray DataCacheKey::cleanNamespace(QByteArray ns)
{
    ns.replace('/', '_');
    ns.replace('\\', '_');
    return ns;
}

DataCacheKey DataCacheKey::parse(const char* text, size_t length)
{
    const QByteArray whole = untilNul(text, length);
    DataCacheKey out;
    const int at = whole.indexOf("::");
    if (at < 0) {
        out.key = whole;
        return out;
    }
    out.ns = cleanNamespace(whole.left(at));
    out.key = whole.mid(at + 2);
    return out;
}

QString dataCacheTaskPayload(StorageType type, const QStringList& keys)
{
    // QJsonObject orders members by name, which is the order wanted here.
    QJsonObject payload;
    payload.insert(QStringLiteral("cache"), type == TypeDisk ? QStringLiteral("disk") : QStringLiteral("shm"));
    payload.insert(QStringLiteral("keys"), QJsonArray::fromStringList(keys));
    return QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
}
