#ifndef REQBARMYSQLIPROCHANDLER_H
#define REQBARMYSQLIPROCHANDLER_H

#include "ReqbarSqlHandler.h"

/// The SQL monitor's driver for the procedural interfaces to MySQL: the
/// `mysqli_*` functions and the legacy `mysql_*` functions (links of type
/// "mysql link"). Connections, statements with positionally bound variables,
/// queries, executions, and a failed record for every failed prepare. Only a
/// false return value is a failure.
class ReqbarMysqliProcHandler : public ReqbarSqlHandler
{
public:
    explicit ReqbarMysqliProcHandler(KDebug::StreamId log);
    ~ReqbarMysqliProcHandler() override;

    void onProcMySqliInit(PHPFunction* function);
    void onProcMySqliRealConnect(PHPFunction* function);
    void onProcMySqliQuery(PHPFunction* function);
    void onProcMySqliConnect(PHPFunction* function);
    void onProcMySqliClose(PHPFunction* function);
    void onMySqlConnect(PHPFunction* function);
    void onMySqlClose(PHPFunction* function);
    void onMySqlQuery(PHPFunction* function);
    void onMySqlFreeResult(PHPFunction* function);
    void onProcMySqliPrepare(PHPFunction* function);
    void onProcMySqliBindParam(PHPFunction* function);
    void onProcMySqliStmtInit(PHPFunction* function);
    void onProcMySqliStmtReset(PHPFunction* function);
    void onProcMySqliStmtPrepare(PHPFunction* function);
    void onProcMySqliExecute(PHPFunction* function);

    QString getErrorMsg(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                        PHPFunction* function) override;
    int getAffectedRows(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                        PHPFunction* function) override;

    QString getMysqliErrorIfNullOrFalse(const kval* result, const kval* link, const kval* statement);
    QString getMysqliDbErrorMsg(const kval* link);
    QString getMysqliStmtErrorMsg(const kval* statement);

    using ReqbarSqlHandler::executeQuery;
    using ReqbarSqlHandler::executeStatement;
    using ReqbarSqlHandler::resetStatement;

private:
    void recordFailedPrepare(const QString& text, const QString& error);
};

#endif // REQBARMYSQLIPROCHANDLER_H
