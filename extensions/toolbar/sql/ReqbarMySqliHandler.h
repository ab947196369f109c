#ifndef REQBARMYSQLIHANDLER_H
#define REQBARMYSQLIHANDLER_H

#include "ReqbarSqlHandler.h"

/// The SQL monitor's driver for the object interface of mysqli (`mysqli`,
/// `mysqli_stmt`): connections named "host;database", statements with
/// positionally bound variables, queries, multi-queries, executions and
/// transactions. A call fails when it returns nothing, NULL or false; error
/// texts and row counts come from mysqli's own functions.
class ReqbarMySqliHandler : public ReqbarSqlHandler
{
public:
    explicit ReqbarMySqliHandler(KDebug::StreamId log);
    ~ReqbarMySqliHandler() override;

    void onMySqliCtor(PHPFunction* function);
    void onMySqliStmtInit(PHPFunction* function);
    void onMySqliRealConnect(PHPFunction* function);
    void onMySqliQuery(PHPFunction* function);
    void onMySqliPrepare(PHPFunction* function);
    void onMySqliStmtCtor(PHPFunction* function);
    void onMySqliStmtPrepare(PHPFunction* function);
    void onMySqlStmtFreeResult(PHPFunction* function);
    void onMySqliBindParam(PHPFunction* function);
    void onMySqliReset(PHPFunction* function);
    void onMySqliExecute(PHPFunction* function);
    void onMySqliRealQuery(PHPFunction* function);
    void onMySqliMultiQuery(PHPFunction* function);
    void onMySqliBeginTransaction(PHPFunction* function);
    void onMySqliAutocommit(PHPFunction* function);
    void onMySqliCommit(PHPFunction* function);
    void onMySqliRollback(PHPFunction* function);

    void finishQuery(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                     PHPFunction* function, bool nullIsFailure) override;
    QString getErrorMsg(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                        PHPFunction* function) override;
    int getAffectedRows(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                        PHPFunction* function) override;
    void finishMysqliQuery(const DbConnectionPtr& connection, KReqbar::SqlQuery& query, PHPFunction* function,
                           const kval* value, KReqbar::SqlQuery::QUERY_STATUS status);

    /// "host;database" from a connect call's first and fourth arguments.
    static QString connectionName(PHPFunction* function);

    using ReqbarSqlHandler::executeQuery;
    using ReqbarSqlHandler::executeStatement;
    using ReqbarSqlHandler::resetStatement;

protected:
    void recordTransaction(PHPFunction* function, int kind, const char* missingLine, const char* gotLine);

    int _result = -1;
    int _link = -1;
    int _plink = -1;
};

#endif // REQBARMYSQLIHANDLER_H
