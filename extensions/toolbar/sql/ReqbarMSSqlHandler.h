#ifndef REQBARMSSQLHANDLER_H
#define REQBARMSSQLHANDLER_H

#include "ReqbarSqlHandler.h"

/// The SQL monitor's driver for the MS SQL functions (`mssql_*`): links,
/// queries (the whole text as one record) and stored procedures run through
/// `mssql_init` and `mssql_execute`.
class ReqbarMSSqlHandler : public ReqbarSqlHandler
{
public:
    explicit ReqbarMSSqlHandler(KDebug::StreamId log);
    ~ReqbarMSSqlHandler() override;

    void onConnect(PHPFunction* function);
    void onQuery(PHPFunction* function);
    void onStmtInit(PHPFunction* function);
    void onStmtExecute(PHPFunction* function);

    QString getErrorMsg(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                        PHPFunction* function) override;
    int getAffectedRows(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                        PHPFunction* function) override;

    using ReqbarSqlHandler::executeQuery;
    using ReqbarSqlHandler::executeStatement;
};

#endif // REQBARMSSQLHANDLER_H
