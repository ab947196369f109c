#include "ReqbarMSSqlHandler.h"

#include "KEventHooks.h"
#include "KvalArray.h"
#include "PHPFunction.h"
#include "kovo_engine.h"

ReqbarMSSqlHandler::ReqbarMSSqlHandler(KDebug::StreamId log) : ReqbarSqlHandler(log)
{
    KEventHooks* hooks = KEventHooks::getInstance();
    typedef void (ReqbarMSSqlHandler::*Member)(PHPFunction*);
    auto atExit = [&](const char* name, Member member) {
        hooks->addWatchFunction(QByteArray(), name, this, nullptr, kHookMember(member));
    };
    atExit("mssql_connect", &ReqbarMSSqlHandler::onConnect);
    atExit("mssql_query", &ReqbarMSSqlHandler::onQuery);
    atExit("mssql_init", &ReqbarMSSqlHandler::onStmtInit);
    atExit("mssql_execute", &ReqbarMSSqlHandler::onStmtExecute);
}

ReqbarMSSqlHandler::~ReqbarMSSqlHandler() = default;

void ReqbarMSSqlHandler::onConnect(PHPFunction* function)
{
    if (!isCollecting())
        return;
    const kval* result = function->getReturnValue();
    if (isResource(result))
        createNewDatabaseConnection(QString(), result, DbMonitoredObject::TYPE_MSSQL);
}

void ReqbarMSSqlHandler::onQuery(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    const kval* sql = args.size() > 0 ? args.value(0) : nullptr;
    if (!sql || !KV_IS_STRING(sql))
        return;
    executeQuery(args.size() > 1 ? args.value(1) : nullptr, sql, function);
}

void ReqbarMSSqlHandler::onStmtInit(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    const kval* name = args.size() > 0 ? args.value(0) : nullptr;
    const kval* result = function->getReturnValue();
    if (name && KV_IS_STRING(name) && isResource(result))
        prepareStatement(result, name, nullptr);
}

void ReqbarMSSqlHandler::onStmtExecute(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (args.size() > 0 && args.value(0))
        executeStatement(static_cast<const kval*>(nullptr), args.value(0), function, false);
}

QString ReqbarMSSqlHandler::getErrorMsg(KReqbar::SqlQuery&, const DbConnectionPtr&, const StatementPtr&, PHPFunction*)
{
    return callPhpForText("mssql_get_last_message", nullptr);
}

int ReqbarMSSqlHandler::getAffectedRows(KReqbar::SqlQuery&, const DbConnectionPtr& connection, const StatementPtr&,
                                        PHPFunction* function)
{
    const kval* result = function ? function->getReturnValue() : nullptr;
    if (isResource(result)) {
        const char* type = kovo_rsrc_list_get_rsrc_type(KV_RES(result));
        if (!type || qstrcmp(type, "mssql result") != 0)
            return -1;
        return callPhpForCount("mssql_num_rows", result, -1);
    }
    if (!connection || !connection->theKval)
        return -1;
    return callPhpForCount("mssql_rows_affected", connection->theKval.data(), -1);
}
