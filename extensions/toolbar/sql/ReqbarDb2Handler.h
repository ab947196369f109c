#ifndef REQBARDB2HANDLER_H
#define REQBARDB2HANDLER_H

#include "ReqbarSqlHandler.h"

/// The SQL monitor's driver for the DB2 functions (`db2_*`): connections
/// named by their database with their autocommit mode, prepared statements
/// with parameters bound by variable name or from the execution's array,
/// direct statements, commits and rollbacks, and a "Begin Transaction"
/// record when a statement runs in manual-commit mode outside a transaction.
class ReqbarDb2Handler : public ReqbarSqlHandler
{
public:
    explicit ReqbarDb2Handler(KDebug::StreamId log);
    ~ReqbarDb2Handler() override;

    void onDB2Commit(PHPFunction* function);
    void onDB2Rollback(PHPFunction* function);
    void onProcDB2Connect(PHPFunction* function);
    void onProcDB2Prepare(PHPFunction* function);
    void onProcDB2BindParam(PHPFunction* function);
    void onProcDB2ExecuteEnter(PHPFunction* function);
    void onProcDB2ExecuteLeave(PHPFunction* function);
    void onProcDB2Exec(PHPFunction* function);
    void onProcDB2AutoCommit(PHPFunction* function);

    QString getErrorMsg(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                        PHPFunction* function) override;
    int getAffectedRows(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                        PHPFunction* function) override;
    /// `db2_num_rows` of a statement resource; -1 and failures count as 0.
    static int getDb2NumRows(const kval* statement);

    using ReqbarSqlHandler::finishQuery;
    void finishQuery(const DbConnectionPtr& connection, KReqbar::SqlQuery& query, PHPFunction* function,
                     QUERY_STATUS status);

private:
    bool isAutoCommitOn(const kval* mode) const;
    void beginIfNeeded(const DbConnectionPtr& connection, PHPFunction* function);
    /// The statement of a `db2_execute` and its connection, or false (after a log
    /// line when either is unknown).
    bool executionOf(KvalArray& args, StatementPtr& statement, DbConnectionPtr& connection);
    void endTransaction(PHPFunction* function, bool commit);

    const kval* _dbAutoCommitOn = nullptr;
};

#endif // REQBARDB2HANDLER_H
