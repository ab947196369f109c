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

DataCacheKeyView DataCacheKeyView::parse(const char* text, size_t length)
{
    DataCacheKeyView out;
    if (!text)
        return out;
    if (const void* nul = std::memchr(text, '\0', length))
        length = size_t(static_cast<const char*>(nul) - text);
    const char* end = text + length;
    const char* split = nullptr;
    for (const char* colon = text; (colon = static_cast<const char*>(std::memchr(colon, ':', size_t(end - colon))));) {
        if (colon + 1 < end && colon[1] == ':') {
            split = colon;
            break;
        }
        colon += 2;
        if (colon >= end)
            break;
    }
    if (!split) {
        out.key = std::string_view(text, length);
        return out;
    }
    const size_t nsLength = size_t(split - text);
    out.ns = std::string_view(text, nsLength);
    out.key = std::string_view(split + 2, size_t(end - split - 2));
    // One pass over the (short) namespace for either slash.
    size_t i = 0;
    while (i < nsLength && text[i] != '/' && text[i] != '\\')
        ++i;
    if (i < nsLength) {
        out.cleaned = DataCacheKey::cleanNamespace(QByteArray(text, int(nsLength)));
        out.ns = std::string_view(out.cleaned.constData(), size_t(out.cleaned.size()));
    }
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
