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

namespace {

// Whether any of the 8 bytes of `word` equals `byte`, for the bytes that
// `keep` (ones over them) selects: the zero-byte test of word ^ byte.
inline bool hasByte(quint64 word, quint64 byte, quint64 keep)
{
    const quint64 x = word ^ (0x0101010101010101ull * byte);
    return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull & keep) != 0;
}

inline quint64 load8(const char* p)
{
    quint64 word;
    std::memcpy(&word, p, 8);
    return word;
}

inline bool slashOrBackslash(quint64 word, quint64 keep)
{
    return hasByte(word, '/', keep) || hasByte(word, '\\', keep);
}

// Whether the namespace (`length` bytes at `text`, inside a key that ends at
// `end`) holds a "/" or a "\\": eight bytes a step, every key passes here.
bool hasSlash(const char* text, size_t length, const char* end)
{
    if (length >= 8) {
        size_t at = 0;
        for (; at + 8 <= length; at += 8)
            if (slashOrBackslash(load8(text + at), ~0ull))
                return true;
        // The last bytes, read as the word that ends with them.
        return at < length && slashOrBackslash(load8(text + length - 8), ~0ull);
    }
    if (length > 0 && text + 8 <= end) {
        // Words are little-endian here: the namespace's bytes are the low ones.
        const quint64 keep = (quint64(1) << (8 * length)) - 1;
        return slashOrBackslash(load8(text), keep);
    }
    for (size_t i = 0; i < length; ++i)
        if (text[i] == '/' || text[i] == '\\')
            return true;
    return false;
}

} // namespace

DataCacheKeyView DataCacheKeyView::parse(const char* text, size_t length)
{
    DataCacheKeyView out;
    if (!text)
        return out;
    if (const void* nul = std::memchr(text, '\0', length))
        length = size_t(static_cast<const char*>(nul) - text);
    const char* end = text + length;
    const char* split = static_cast<const char*>(std::memchr(text, ':', length));
    // A ':' not followed by another is part of the namespace or the key.
    while (split && (split + 1 == end || split[1] != ':')) {
        const char* next = split + 2;
        split = next < end ? static_cast<const char*>(std::memchr(next, ':', size_t(end - next))) : nullptr;
    }
    if (!split) {
        out.key = std::string_view(text, length);
        return out;
    }
    const size_t nsLength = size_t(split - text);
    out.key = std::string_view(split + 2, size_t(end - split - 2));
    if (!hasSlash(text, nsLength, end)) {
        out.ns = std::string_view(text, nsLength);
        return out;
    }
    out.cleaned = DataCacheKey::cleanNamespace(QByteArray(text, int(nsLength)));
    out.ns = std::string_view(out.cleaned.constData(), size_t(out.cleaned.size()));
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
