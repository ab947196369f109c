#include "KDeplPackageData.h"

#include "KDCommon.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"

#include <QtSql/QSqlRecord>

#include <cmath>
#include <limits>

std::atomic<int> KDeplPackageData::_chunkSize{1048576};

namespace
{
const qint64 kLargestPacketUsed = 10485760;

bool onSqlite(KDbConnectionPtr conn)
{
    // The pool's configured driver; a free-standing connection has no pool
    // and answers by its own driver.
    if (KDb* pool = conn->getKdb())
        return pool->getDbType() == QLatin1String("QSQLITE");
    return conn->isSQlite();
}
} // namespace

int KDeplPackageData::chunkSizeForPacketLimit(qint64 maxAllowedPacket)
{
    const qint64 limit = std::min(maxAllowedPacket, kLargestPacketUsed);
    return int(std::ceil(float(limit * 0.4)));
}

void KDeplPackageData::save(KDbConnectionPtr conn)
{
    if (_packageId == -1)
        throw KException("KDeplPackageData::save(): Invalid package ID(-1)");

    if (!onSqlite(conn)) {
        KSafeSqlQuery packet(conn->getDatabase(), true);
        packet.prepare(QStringLiteral("SHOW VARIABLES LIKE 'max_allowed_packet'"));
        packet.exec();
        if (packet.next()) {
            _chunkSize = chunkSizeForPacketLimit(packet.value(1).toLongLong());
            kDebug3(KD_LOG) << "Using chunk size of" << _chunkSize.load();
        }
    }

    const int chunkSize = _chunkSize;
    for (int offset = 0; offset < _data.size(); offset += chunkSize) {
        const QByteArray chunk = _data.mid(offset, chunkSize);
        kDebug3(KD_LOG) << "Inserting package chunk sized " << chunk.size();
        KSafeSqlQuery insert(conn->getDatabase(), true);
        insert.prepare(QStringLiteral("insert into deployment_package_data (package_data_id, package_id, data) values "
                                      "(NULL, :package_id, :data)"));
        insert.bindValue(QStringLiteral(":package_id"), _packageId);
        insert.bindValue(QStringLiteral(":data"), chunk, QSql::In | QSql::Binary);
        insert.execWithRetries(KD_LOG, 10);
    }
}

void KDeplPackageData::load(KDbConnectionPtr conn)
{
    if (_packageId == -1)
        throw KException("KDeplPackageData::load(): Invalid package ID(-1)");

    KSafeSqlQuery size(conn->getDatabase(), true);
    size.prepare(QStringLiteral("select sum(length(data)) from deployment_package_data where package_id=:package_id"));
    size.bindValue(QStringLiteral(":package_id"), _packageId);
    size.execWithRetries(KD_LOG, 10);
    // 64 bits: the sum of a large package's chunks does not fit 32.
    const qint64 total = size.first() ? size.value(0).toLongLong() : 0;
    kDebug3(KD_LOG) << "Will read package size of" << total << "for package" << _packageId;

    KSafeSqlQuery chunks(conn->getDatabase(), true);
    chunks.prepare(QStringLiteral(
        "select * from deployment_package_data where package_id=:package_id order by package_data_id ASC"));
    chunks.bindValue(QStringLiteral(":package_id"), _packageId);
    chunks.execWithRetries(KD_LOG, 10);
    const QSqlRecord record = chunks.record();
    const int idColumn = record.indexOf(QStringLiteral("package_data_id"));
    const int packageColumn = record.indexOf(QStringLiteral("package_id"));
    const int dataColumn = record.indexOf(QStringLiteral("data"));

    _data = QByteArray();
    if (total > 0) {
        if (total <= std::numeric_limits<int>::max())
            _data.reserve(int(total));
        if (_data.capacity() < total) {
            _data = QByteArray();
            throw KException("Failed to allocate KPK buffer data");
        }
    }
    while (chunks.next()) {
        _data.append(chunks.value(dataColumn).toByteArray());
        _packageId = chunks.value(packageColumn).toInt();
        _packageDataId = chunks.value(idColumn).toInt();
    }
    kDebug3(KD_LOG) << "Created package data with size" << _data.size();
}

void KDeplPackageData::remove(KDbConnectionPtr conn)
{
    if (_packageId == -1)
        throw KException("KDeplPackageData::remove(): Invalid package ID(-1)");
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("delete from deployment_package_data where package_id=:package_id"));
    query.bindValue(QStringLiteral(":package_id"), _packageId);
    query.execWithRetries(KD_LOG, 10);
}

void KDeplPackageData::createFromQuery(KSafeSqlQuery& query)
{
    _packageId = column(query, "package_id").toInt();
}
