/*
 * Holds the one McConfig object, which instance() creates on first use and free() destroys, and
 * works out the socket path, placing a relative name in the global temporary directory.
 */
#include "McConfig.h"

#include "kovo_config.h"

namespace {
McConfig* s_instance = nullptr;
}

McConfig* McConfig::instance()
{
    if (!s_instance)
        s_instance = new McConfig;
    return s_instance;
}

void McConfig::free()
{
    delete s_instance;
    s_instance = nullptr;
}

QByteArray McConfig::getResolvedUnixSocketPath() const
{
    const QByteArray path(_unixSocketPath.constData());
    if (path.startsWith('/'))
        return path;
    return getGlobalTempDir() + '/' + path;
}

QByteArray McConfig::getGlobalTempDir()
{
    const char* dir = kovo_get_temp_dir();
    return QByteArray(dir ? dir : "");
}
