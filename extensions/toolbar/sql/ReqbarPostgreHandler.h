#ifndef REQBARPOSTGREHANDLER_H
#define REQBARPOSTGREHANDLER_H

#include "ReqbarSqlHandler.h"

#include <QtCore/QMap>

/// The SQL monitor's driver for the PostgreSQL functions (`pg_*`):
/// connections named by their connection string, statements prepared by
/// name with `$n` placeholders, one record per statement of a text,
/// asynchronous calls held pending until `pg_get_result` (one pending record
/// per connection), and statement texts built for `pg_insert`, `pg_select`,
/// `pg_update` and `pg_delete`.
class ReqbarPostgreHandler : public ReqbarSqlHandler
{
public:
    struct PostgreMonitoredPreparedStmt : public DbMonitoredPreparedStmt {
        PostgreMonitoredPreparedStmt() { bindChar = QStringLiteral("$"); }
    };

    explicit ReqbarPostgreHandler(KDebug::StreamId log);
    ~ReqbarPostgreHandler() override;

    void onPosgreConnect(PHPFunction* function);
    void onPosgreQuery(PHPFunction* function);
    void onPosgreQueryParams(PHPFunction* function);
    void onPosgrePrepare(PHPFunction* function);
    void onPosgreExecute(PHPFunction* function);
    void onPosgreInsert(PHPFunction* function);
    void onPosgreSelect(PHPFunction* function);
    void onPosgreDelete(PHPFunction* function);
    void onPosgreUpdate(PHPFunction* function);
    void onPosgreGetResult(PHPFunction* function);

    void replacePositionedBoundValue(const StatementPtr& statement, int position, const QString& text) override;
    QString getErrorMsg(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                        PHPFunction* function) override;
    int getAffectedRows(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                        PHPFunction* function) override;
    /// Request end (`all`): the pending records are published, the named statements go.
    void reset(bool all) override;

    static int getPostgreNumRows(const kval* result);
    static int getPostgreAffectedRows(const kval* result);
    static QString getPostgreResultError(const kval* result);
    /// The connection string with its password value written as "******".
    static QString maskedConnectionName(const QString& connectionString);

    using ReqbarSqlHandler::finishQuery;

private:
    /// The call's connection resource (null without one) and the rest of its arguments.
    struct Call;
    /// `argumentsWithout` arguments name no connection; more make the first one the
    /// connection, which must be a known resource (false, after an ERROR line when unknown).
    bool readCall(int argumentsWithout, const char* what, KvalArray& args, Call& call);
    /// Publishes what `connectionKey` holds pending, then completes the record (only false fails).
    void finishQuery(qint64 connectionKey, const DbConnectionPtr& connection, KReqbar::SqlQuery& query,
                     PHPFunction* function);
    void addAsynchQuery(qint64 connectionKey, const KReqbar::SqlQuery& query);
    void flushPending(qint64 connectionKey);
    void recordPieces(qint64 connectionKey, const DbConnectionPtr& connection, const QString& text,
                      PHPFunction* function, bool pending, const char* logText);
    void recordBuilt(PHPFunction* function, const QString& text, bool isInsert);
    /// `pg_select` and `pg_delete`: `pattern` filled with the table and the condition clause.
    void recordConditional(PHPFunction* function, const QString& pattern);

    QMap<QString, StatementPtr> _stmts;
    /// At most one record per connection key (0: the default connection).
    QList<QPair<qint64, KReqbar::SqlQuery>> _pendingResults;
};

#endif // REQBARPOSTGREHANDLER_H
