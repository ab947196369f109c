#ifndef KMESSAGECENTERWRITER_H
#define KMESSAGECENTERWRITER_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"
#include "NCADatabaseConfig.h"

#include <QtCore/QString>

class KDb;
class KNotificationEntry;

/// Writes message-centre entries for any process of the suite: over a private
/// connection to the node's "<data dir>/db/nca.db" (a single server, where
/// the caller's own database is another file) or over the caller's connection
/// (a cluster, where every table lives in one schema). Built for one write.
class KMessageCenterWriter
{
public:
    /// Opens the private connection; a failure is logged and leaves only the
    /// update that takes a connection usable.
    KMessageCenterWriter(KDebug::StreamId stream, const QString& installDir, const QString& dataDir);
    virtual ~KMessageCenterWriter();

    /// Writes over the private connection in a transaction of its own, with up
    /// to 10 attempts; the last failure is thrown as KException.
    void update(const KNotificationEntry& entry);
    /// Writes over the given connection inside the caller's transaction.
    void update(const KNotificationEntry& entry, KDbConnectionPtr connection);

    bool hasConnection() const { return bool(_connection); }

private:
    KMessageCenterWriter(const KMessageCenterWriter&) = delete;
    KMessageCenterWriter& operator=(const KMessageCenterWriter&) = delete;

    NCADatabaseConfig _settings;
    KDbConnectionPtr _connection;
    KDb* _pool;
};

#endif // KMESSAGECENTERWRITER_H
