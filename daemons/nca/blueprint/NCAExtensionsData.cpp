#include "NCAExtensionsData.h"

#include <mutex>

QMap<QString, NCAPHPExtensionsData> NCAExtensionsData::_extensionsData;
QString NCAExtensionsData::_activePHPVersion;

namespace {
std::mutex g_registryMutex;
}

NCAPHPExtensionsData& NCAExtensionsData::get(const QString& phpVersion)
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    // operator[] inserts the empty entry of a missing version; map nodes do not
    // move on insertion, so references handed out earlier stay valid.
    return _extensionsData[phpVersion.isEmpty() ? _activePHPVersion : phpVersion];
}
