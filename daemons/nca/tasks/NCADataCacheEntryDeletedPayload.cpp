#include "NCADataCacheEntryDeletedPayload.h"

#include "KJSONElement.h"
#include "KJSONRoot.h"

NCADataCacheEntryDeletedPayload NCADataCacheEntryDeletedPayload::fromString(const QString& text)
{
    KJSONRoot root(text);
    const KJSONElement top = root.toElement();
    NCADataCacheEntryDeletedPayload payload;
    payload._cache = top.namedObject(QStringLiteral("cache")).toString();
    const KJSONElement keys = top.namedObject(QStringLiteral("keys"));
    const int count = keys.arraySize();
    for (int i = 0; i < count; ++i)
        payload._keys.append(keys.arrayItem(i).toString());
    return payload;
}
