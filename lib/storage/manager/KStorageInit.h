#ifndef KSTORAGEINIT_H
#define KSTORAGEINIT_H

#include "KDiskStorage.h"
#include "KShmStorage.h"

/// The settings of both engines, built from the data cache's directives.
class KStorageInit
{
public:
    /// `shmSize` in MiB unless `shmSizeKiB` is not 0; a namespace limit of 0
    /// becomes DefaultMaxNamespaces, since every namespace takes a mapping of
    /// the full size.
    KStorageInit(long shmSize, long dirDepthLevel, const QByteArray& dirSavePath, int lockOnExpire, int maxNamespaces,
                 long shmSizeKiB);

    const KShmStorage::KShmStorageInit& getShmInitData() const { return m_shmInitData; }
    const KDiskStorage::KDiskStorageInit& getDiskInitData() const { return m_diskInitData; }
    int getMaxNamespaces() const { return m_maxNamespaces; }

    static constexpr int DefaultMaxNamespaces = 64;

    QByteArray m_identifier;
    KDiskStorage::KDiskStorageInit m_diskInitData;
    KShmStorage::KShmStorageInit m_shmInitData;
    int m_maxNamespaces;
};

#endif // KSTORAGEINIT_H
