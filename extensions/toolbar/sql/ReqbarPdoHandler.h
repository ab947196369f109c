#ifndef REQBARPDOHANDLER_H
#define REQBARPDOHANDLER_H

#include "ReqbarSqlHandler.h"

/// The SQL monitor's driver for PDO and PDOStatement: connections by DSN
/// (its password written as "******"), statements, bound values, queries,
/// executions and transactions; error texts from errorInfo, affected rows
/// from PDO's own rowCount.
class ReqbarPdoHandler : public ReqbarSqlHandler
{
public:
    enum QUERY_TYPE { PDO = 0, STATEMENT = 1 };

    explicit ReqbarPdoHandler(KDebug::StreamId log);
    ~ReqbarPdoHandler() override;

    /// The DSN with the value of its password setting written as "******".
    static QString maskedDsn(const QString& dsn);

    void onPdoBeginTransaction(PHPFunction* function);
    void onPdoCommit(PHPFunction* function);
    void onPdoRollback(PHPFunction* function);
    void onPdoCtor(PHPFunction* function);
    void onPdoPrepare(PHPFunction* function);
    void onPdoQuery(PHPFunction* function);
    void onPdoExec(PHPFunction* function);
    void onPdoStatementBindValue(PHPFunction* function);
    void onPdoStatementCtor(PHPFunction* function);
    void onPdoStatementBindParam(PHPFunction* function);
    void onPdoStatementExecuteEnter(PHPFunction* function);
    void onPdoStatementExecuteExit(PHPFunction* function);

    QString getErrorMsg(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                        PHPFunction* function) override;
    int getAffectedRows(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                        PHPFunction* function) override;

private:
    QString getPdoErrorIfNullOrFalse(const kval* result, kval* object, QUERY_TYPE type);
    void onQueryOrExec(PHPFunction* function, bool exec);
    void onTransaction(PHPFunction* function, int kind);
};

#endif // REQBARPDOHANDLER_H
