#ifndef KDEPLPACKAGEDATA_H
#define KDEPLPACKAGEDATA_H

#include "KDeplDatabaseEntry.h"

#include <QtCore/QByteArray>

#include <atomic>

class KSafeSqlQuery;

/// The bytes of one package archive, kept in deployment_package_data as
/// ordered chunks of the package (package_data_id order). On MySQL a chunk
/// is 40 % of the server's packet limit, at most 4 MiB. The handle must
/// hold a connection.
class KDeplPackageData : public KDeplDatabaseEntry
{
public:
    KDeplPackageData() = default;
    KDeplPackageData(const KDeplPackageData&) = default;
    KDeplPackageData& operator=(const KDeplPackageData&) = default;

    /// Replaces _data by the chunks of _packageId in order; null when there are none.
    void load(KDbConnectionPtr conn) override;
    /// Adds _data as new chunk rows of _packageId (nothing is deleted first).
    void save(KDbConnectionPtr conn) override;
    /// Deletes every chunk row of _packageId.
    void remove(KDbConnectionPtr conn) override;
    /// Takes _packageId from the row's package_id; reads no bytes.
    void createFromQuery(KSafeSqlQuery& query);

    /// The chunk size of the packet limit a MySQL server reports.
    static int chunkSizeForPacketLimit(qint64 maxAllowedPacket);

    int _packageDataId = -1;
    int _packageId = -1;
    QByteArray _data;

    /// The largest chunk save writes, shared by the process's threads: every
    /// save on MySQL sets it from the server's packet limit.
    static std::atomic<int> _chunkSize;
};

#endif // KDEPLPACKAGEDATA_H
