#include "KMessageCenterWriter.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KNotificationEntry.h"
#include "KovoDbInitData.h"

#include <QtCore/QThread>

KMessageCenterWriter::KMessageCenterWriter(KDebug::StreamId stream, const QString& installDir, const QString& dataDir)
    : _settings(stream, installDir, dataDir), _pool(nullptr)
{
    _settings.dbType = QStringLiteral("SQLITE");
    KovoDbInitData initData(_settings, KovoDbInitData::sqliteBusyTimeoutOption());
    _pool = new KDb(&initData);
    try {
        _connection = _pool->getConnection();
        if (!_connection)
            throw KException(QStringLiteral("no connection to %1/db/nca.db").arg(dataDir));
    } catch (const KException& e) {
        KLOG(stream, KDebug::KERROR) << "Unable to initialize connection to local notifications database." << e.what();
        _connection = KDbConnectionPtr();
    }
}

KMessageCenterWriter::~KMessageCenterWriter()
{
    _connection = KDbConnectionPtr();
    delete _pool;
}

void KMessageCenterWriter::update(const KNotificationEntry& entry)
{
    if (!_connection)
        throw KException("KMessageCenterWriter::update(): NULL database connection");
    // The connection is private: no caller's transaction can be open on it,
    // and a failed attempt is rolled back before the next one begins.
    for (int attempt = 1;; ++attempt) {
        try {
            _connection->beginTransaction();
            entry.update(_connection);
            _connection->commit();
            return;
        } catch (const KException&) {
            _connection->rollback();
            if (attempt >= 10)
                throw;
            QThread::sleep(1);
        }
    }
}

void KMessageCenterWriter::update(const KNotificationEntry& entry, KDbConnectionPtr connection)
{
    entry.update(connection);
}
