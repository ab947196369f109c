/*
 * Turns the cache directives into one settings object for each engine, both under the same
 * identifier; a shmSizeKiB of 512 gives 524288 bytes whatever shmSize says.
 */
#include "KStorageInit.h"

KStorageInit::KStorageInit(long shmSize, long dirDepthLevel, const QByteArray& dirSavePath, int lockOnExpire,
                           int maxNamespaces, long shmSizeKiB)
    : m_identifier("kovo_cache"), m_diskInitData(dirDepthLevel, dirSavePath, lockOnExpire, m_identifier, true),
      m_shmInitData(m_identifier, shmSizeKiB != 0 ? qint64(shmSizeKiB) * 1024 : qint64(shmSize) * 1048576, lockOnExpire,
                    "KShmStorage"),
      m_maxNamespaces(maxNamespaces > 0 ? maxNamespaces : DefaultMaxNamespaces)
{
}
