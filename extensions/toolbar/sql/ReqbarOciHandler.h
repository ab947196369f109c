#ifndef REQBAROCIHANDLER_H
#define REQBAROCIHANDLER_H

#include "ReqbarSqlHandler.h"

/// The SQL monitor's driver for the oci8 functions (`oci_*`): connections,
/// parsed statements with values bound by name, executions (with a "Begin
/// Transaction" record when one outside auto-commit opens a transaction),
/// commits and rollbacks; cursors are never recorded.
class ReqbarOciHandler : public ReqbarSqlHandler
{
public:
    explicit ReqbarOciHandler(KDebug::StreamId log);
    ~ReqbarOciHandler() override;

    void onOCICommit(PHPFunction* function);
    void onOCIRollback(PHPFunction* function);
    void onProcOCIConnect(PHPFunction* function);
    void onProcOCIClose(PHPFunction* function);
    void onProcOCIParse(PHPFunction* function);
    void onProcOCIBindByName(PHPFunction* function);
    void onProcOCIExecute(PHPFunction* function);
    void onProcOCINewCursor(PHPFunction* function);
    void onProcOCIBindByArrayName(PHPFunction* function);

    QString getErrorMsg(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                        PHPFunction* function) override;
    int getAffectedRows(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                        PHPFunction* function) override;

    /// Whether an execution mode commits on its own: every mode but `OCI_NO_AUTO_COMMIT`
    /// (`noAutoCommit`; without the constant, the extension's value 0).
    static bool isAutoCommitMode(kovo_long mode, const kval* noAutoCommit);

    using ReqbarSqlHandler::executeStatement;

private:
    void endTransaction(PHPFunction* function, bool commit);

    int _statement = 0;
    int _connection = 0;
    int _pconnection = 0;
    const kval* _noAutoCommit = nullptr;
};

#endif // REQBAROCIHANDLER_H
