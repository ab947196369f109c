#ifndef NCAAUDITWRITER_H
#define NCAAUDITWRITER_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>

class KDbConnection;
class NCAAuditProgress;
class NCADatabaseConfig;
class QDateTime;

/// Where an audit writer finds the node database and how it stamps its rows.
struct NCAAuditWriterIniData
{
    QString installDir;
    QString dataDir;
    qint32 nodeId = 0;
    QString nodeIp;
};

/// Writes NCA_AUDIT_PROGRESS rows: how far an audited action has come on this
/// node. Over the connection set into it, or else over a temporary connection
/// per call. Never throws: a row that cannot be written is logged and lost.
class NCAAuditWriter
{
public:
    NCAAuditWriter(KDebug::StreamId stream, const NCAAuditWriterIniData& initData);
    virtual ~NCAAuditWriter();

    /// Not owned; null makes every write open a temporary connection.
    void setConnection(KDbConnection* connection) { _connection = connection; }
    KDbConnection* connection() const { return _connection; }

    void write(const NCAAuditProgress& item);
    /// All rows over one connection, with one time stamp.
    void write(const QList<NCAAuditProgress>& items);

    void doWriteItem(KDbConnectionPtr connection, const NCAAuditProgress& item, const QDateTime& time);

    /// Whether this node has written `progress` for the audited action
    /// already; false also when the node database cannot be read (logged).
    bool hasProgress(qint32 auditId, int progress);

private:
    NCAAuditWriter(const NCAAuditWriter&) = delete;
    NCAAuditWriter& operator=(const NCAAuditWriter&) = delete;

    void doWrite(const QList<NCAAuditProgress>& items);
    /// Runs `work` over the connection set into the writer or a temporary
    /// one; a KException is logged at ERROR with `what` and is false.
    bool withConnection(const char* what, const std::function<void(KDbConnectionPtr)>& work);

    KDebug::StreamId _stream;
    NCAAuditWriterIniData _initData;
    NCADatabaseConfig* _dbConfig;
    KDbConnection* _connection;
};

#endif // NCAAUDITWRITER_H
