#ifndef REQBARSQLITEHANDLER_H
#define REQBARSQLITEHANDLER_H

#include "ReqbarSqlHandler.h"

#include <QtCore/QMap>

/// The SQL monitor's driver for the SQLite3 classes (`SQLite3`,
/// `SQLite3Stmt`, `SQLite3Result`) and the function registrations of
/// `SQLite3` and `PDO`: queries, prepared statements with bound values, rows
/// counted as `fetchArray` returns them, and registrations recorded as text.
class ReqbarSqliteHandler : public ReqbarSqlHandler
{
public:
    static const QString stringfyPhpFuncTemplate;

    explicit ReqbarSqliteHandler(KDebug::StreamId log);
    ~ReqbarSqliteHandler() override;

    void onSqliteCtor(PHPFunction* function);
    void onSqliteQuery(PHPFunction* function);
    void onSqlitePrepare(PHPFunction* function);
    void onSqliteStmtExecuteLeave(PHPFunction* function);
    void onSqliteStmtBindParam(PHPFunction* function);
    void onSqliteStmtBindValue(PHPFunction* function);
    void onSqliteStmtReset(PHPFunction* function);
    void onSqliteStmtClear(PHPFunction* function);
    void onSqliteResultFetchArray(PHPFunction* function);
    void onSqliteCreateFunction(PHPFunction* function);
    void onSqliteCreateAggregate(PHPFunction* function);
    void onSqliteCreateCollation(PHPFunction* function);

    /// Records one function registration as "Class::method('name',callback,...)".
    void stringfyPhpFunc(PHPFunction* function, int mandatory, const QVector<uint16_t>& expectedTypes);

    using ReqbarSqlHandler::executeQuery;
    using ReqbarSqlHandler::executeStatement;
    int executeQuery(const kval* connection, const kval* sql, PHPFunction* function) override;
    int executeStatement(const kval* connection, const kval* statement, PHPFunction* function);
    /// The id of the record that produced the result `key`, or -1.
    qint64 getQueryIdByResultId(qint64 key) const;
    static QString getLastSqliteError(const kval* connection);

    QString getErrorMsg(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                        PHPFunction* function) override;
    int getAffectedRows(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                        PHPFunction* function) override;
    void reset(bool all) override;

private:
    void mapResult(PHPFunction* function, int queryId);

    QMap<qint64, qint64> _queriesByResults;
};

#endif // REQBARSQLITEHANDLER_H
