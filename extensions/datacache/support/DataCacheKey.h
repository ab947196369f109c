#ifndef DATACACHEKEY_H
#define DATACACHEKEY_H

#include "KStorage.h"

#include <QtCore/QByteArray>
#include <QtCore/QStringList>

#include <string_view>

/// A script's key as the stores take it: the namespace before the first "::"
/// (its "/" and "\" as "_"), the key proper after it.
struct DataCacheKey
{
    QByteArray ns;
    QByteArray key;

    /// Reads `length` bytes up to the first NUL.
    static DataCacheKey parse(const char* text, size_t length);
    /// A namespace as clear and the dumps take it.
    static QByteArray cleanNamespace(QByteArray ns);
    /// The text up to the first NUL, for statistics and task payloads.
    static QByteArray untilNul(const char* text, size_t length);
};

/// The same split as DataCacheKey::parse, over the caller's bytes without a
/// copy; only a namespace with "/" or "\" is copied (into `cleaned`, which
/// `ns` then shows).
struct DataCacheKeyView
{
    std::string_view ns;
    std::string_view key;
    QByteArray cleaned;

    static DataCacheKeyView parse(const char* text, size_t length);
};

/// The compact payload of a cluster task: {"cache":"shm"|"disk","keys":[...]}.
QString dataCacheTaskPayload(StorageType type, const QStringList& keys);

#endif // DATACACHEKEY_H
