/*
 * Stores notification entries in a database, either through a private SQLite connection opened by
 * the constructor or through one the caller passes in. The private path retries its transaction,
 * while the other leaves transaction handling to the caller.
 */
#include "KMessageCenterWriter.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KNotificationEntry.h"
#include "KovoDbInitData.h"
#include "NCATransactionRetry.h"

KMessageCenterWriter::KMessageCenterWriter(KDebug::StreamId stream, const QString& installDir, const QString& dataDir)
    : _settings(stream, installDir, dataDir), _pool(nullptr)
{
    // Has to be set before initData is built from these settings.
    _settings.dbType = QStringLiteral("SQLITE");
    KovoDbInitData initData(_settings, KovoDbInitData::sqliteBusyTimeoutOption());
    _pool = new KDb(&initData);
    try {
        _connection = _pool->getConnection();
        // Thrown so that a null connection ends in the same handler as a failed open.
        if (!_connection)
            throw KException(QStringLiteral("no connection to %1/db/nca.db").arg(dataDir));
    } catch (const KException& e) {
        KLOG(stream, KDebug::KERROR) << "Unable to initialize connection to local notifications database." << e.what();
        _connection = KDbConnectionPtr();
    }
}

KMessageCenterWriter::~KMessageCenterWriter()
{
    // The connection came from the pool, so this reference is dropped before the pool is deleted.
    _connection = KDbConnectionPtr();
    delete _pool;
}

void KMessageCenterWriter::update(const KNotificationEntry& entry)
{
    if (!_connection)
        throw KException("KMessageCenterWriter::update(): NULL database connection");
    NCATransactionRetry::run(_connection, 10, [&]() { entry.update(_connection); });
}

void KMessageCenterWriter::update(const KNotificationEntry& entry, KDbConnectionPtr connection)
{
    entry.update(connection);
}
