#include "ReqbarMysqliProcHandler.h"

#include "KEventHooks.h"
#include "KvalArray.h"
#include "KvalContainer.h"
#include "PHPFunction.h"
#include "ReqbarMySqliHandler.h"
#include "ReqbarValueHelpers.h"
#include "kovo_engine.h"
#include "kovo_request.h"

namespace {

QString textOf(const kval* v)
{
    return v && KV_IS_STRING(v) ? KVAL_TO_QSTRING(v) : QString();
}

bool isSelect(const KReqbar::SqlQuery& query)
{
    return query.resolvedStmt.startsWith(QLatin1String("select"), Qt::CaseInsensitive);
}

} // namespace

ReqbarMysqliProcHandler::ReqbarMysqliProcHandler(KDebug::StreamId log) : ReqbarSqlHandler(log)
{
    KEventHooks* hooks = KEventHooks::getInstance();
    typedef void (ReqbarMysqliProcHandler::*Member)(PHPFunction*);
    auto atExit = [&](const char* name, Member member) {
        hooks->addWatchFunction(QByteArray(), name, this, nullptr, kHookMember(member));
    };
    auto atEntry = [&](const char* name, Member member) {
        hooks->addWatchFunction(QByteArray(), name, this, kHookMember(member), nullptr);
    };
    atExit("mysqli_init", &ReqbarMysqliProcHandler::onProcMySqliInit);
    atExit("mysqli_real_connect", &ReqbarMysqliProcHandler::onProcMySqliRealConnect);
    atExit("mysqli_query", &ReqbarMysqliProcHandler::onProcMySqliQuery);
    atExit("mysqli_connect", &ReqbarMysqliProcHandler::onProcMySqliConnect);
    atEntry("mysqli_close", &ReqbarMysqliProcHandler::onProcMySqliClose);
    atExit("mysql_connect", &ReqbarMysqliProcHandler::onMySqlConnect);
    atEntry("mysql_close", &ReqbarMysqliProcHandler::onMySqlClose);
    atExit("mysql_query", &ReqbarMysqliProcHandler::onMySqlQuery);
    // The procedural twin of mysqli_stmt::free_result.
    atExit("mysqli_stmt_free_result", &ReqbarMysqliProcHandler::onMySqlFreeResult);
    atExit("mysqli_prepare", &ReqbarMysqliProcHandler::onProcMySqliPrepare);
    atExit("mysqli_stmt_bind_param", &ReqbarMysqliProcHandler::onProcMySqliBindParam);
    atExit("mysqli_stmt_init", &ReqbarMysqliProcHandler::onProcMySqliStmtInit);
    atExit("mysqli_stmt_reset", &ReqbarMysqliProcHandler::onProcMySqliStmtReset);
    atExit("mysqli_stmt_prepare", &ReqbarMysqliProcHandler::onProcMySqliStmtPrepare);
    atExit("mysqli_stmt_execute", &ReqbarMysqliProcHandler::onProcMySqliExecute);
}

ReqbarMysqliProcHandler::~ReqbarMysqliProcHandler() = default;

void ReqbarMysqliProcHandler::onProcMySqliInit(PHPFunction* function)
{
    if (!isCollecting())
        return;
    if (function->getArgumentsCount() > 0)
        KLOG(_log, KDebug::KERROR) << "onProcMySqliInit:: wrong number of parameters. Should be zero";
    const kval* result = function->getReturnValue();
    if (result && KV_IS_OBJECT(result))
        createNewDatabaseConnection(QString(), result, DbMonitoredObject::TYPE_MYSQLI_PROC);
    else
        KLOG(_log, KDebug::KERROR) << "onProcMySqliInit:: Did not receive mysqli object";
}

void ReqbarMysqliProcHandler::onProcMySqliRealConnect(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (args.size() == 0) {
        KLOG(_log, KDebug::KERROR) << "onProcMySqliRealConnect: Wrong number of params";
        return;
    }
    const kval* link = args.object(0);
    if (!link)
        return;
    DbConnectionPtr connection = GET_DB_BY_OBJ(link);
    if (!connection) {
        KLOG(_log, KDebug::KERROR) << "Cannot find db object for 'real connection'";
        return;
    }
    const kval* result = function->getReturnValue();
    if (result && KV_TYPE(result) == KOVO_IS_FALSE)
        return;
    const QString name = textOf(args.value(1)) + QLatin1Char(';') + textOf(args.value(4));
    KLOG(_log, KDebug::KDBG3) << "onProcMySqliRealConnect: new MySqli real connection" << keyOf(link) << "for" << name;
    connection->name = name;
    connection->theKval = KvalContainer::keep(link);
}

void ReqbarMysqliProcHandler::onProcMySqliConnect(PHPFunction* function)
{
    if (!isCollecting())
        return;
    const kval* result = function->getReturnValue();
    if (!result || !KV_IS_OBJECT(result))
        return;
    KvalArray args(function);
    const QString name = textOf(args.value(0)) + QLatin1Char(';') + textOf(args.value(3));
    KLOG(_log, KDebug::KDBG3) << "new MySqli connection" << keyOf(result) << "for" << name;
    createNewDatabaseConnection(name, result, DbMonitoredObject::TYPE_MYSQLI_PROC);
}

void ReqbarMysqliProcHandler::onProcMySqliClose(PHPFunction* function)
{
    // Removing records needs no collection: nothing is recorded.
    KvalArray args(function);
    if (const kval* link = args.object(0))
        removeDatabaseConnection(link);
}

void ReqbarMysqliProcHandler::onMySqlConnect(PHPFunction* function)
{
    if (!isCollecting())
        return;
    const kval* result = function->getReturnValue();
    if (isResource(result))
        createNewDatabaseConnection(QString(), result, DbMonitoredObject::TYPE_MYSQL);
}

void ReqbarMysqliProcHandler::onMySqlClose(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    const kval* link = args.value(0);
    if (isResource(link))
        removeDatabaseConnection(link);
}

void ReqbarMysqliProcHandler::onProcMySqliQuery(PHPFunction* function)
{
    KLOG(_log, KDebug::KDBG3) << "Entering mysqli_query function";
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (args.size() < 2) {
        KLOG(_log, KDebug::KDBG1) << "ReqbarMysqliProcHandler::onProcMySqliQuery" << qint64(args.size()) << "args received";
        return;
    }
    const kval* link = args.value(0);
    const kval* sql = args.value(1);
    if (!sql || !KV_IS_STRING(sql))
        return;
    if (!GET_DB_BY_OBJ(link)) {
        KLOG(_log, KDebug::KERROR) << "Cannot find db connection for 'mysqli_query'";
        return;
    }
    KLOG(_log, KDebug::KDBG3) << "Got mysqli_query:" << KVAL_TO_QSTRING(sql);
    executeQuery(link, sql, function);
}

void ReqbarMysqliProcHandler::onMySqlQuery(PHPFunction* function)
{
    if (!isCollecting() || function->getLine() != 0)
        return;
    KvalArray args(function);
    const kval* sql = args.value(0);
    if (!sql || !KV_IS_STRING(sql))
        return;
    const kval* link = args.size() == 2 ? args.value(1) : nullptr;
    executeQuery(link, sql, function);
}

void ReqbarMysqliProcHandler::onMySqlFreeResult(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (args.size() != 1) {
        KLOG(_log, KDebug::KERROR) << "onMySqlFreeResult:: wrong number of parameters. Should be 1";
        return;
    }
    if (const kval* statement = args.object(0))
        resetStatement(statement, false, true);
}

void ReqbarMysqliProcHandler::recordFailedPrepare(const QString& text, const QString& error)
{
    KReqbar::SqlQuery query;
    query.resolvedStmt = text;
    query.status = KReqbar::SqlQuery::QUERY_FAIL;
    query.rowsAffected = 0;
    query.hasBoundValues = false;
    query.executionTime = 0;
    query.errorMsg = error;
    KLOG(_log, KDebug::KDBG3) << "Error message in the last prepared statement sql query " + error;
    KReqbar::instance()->addRequestSqlQuery(query);
}

void ReqbarMysqliProcHandler::onProcMySqliPrepare(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (args.size() != 2) {
        KLOG(_log, KDebug::KDBG1) << "onProcMySqliPrepare : Wrong number of params." << reqbar_get_executed_location();
        return;
    }
    const kval* link = args.object(0);
    if (!link)
        return;
    if (!GET_DB_BY_OBJ(link)) {
        KLOG(_log, KDebug::KERROR) << "onProcMySqliPrepare: Cannot find db object for 'prepare' in"
                                   << kovo_get_current_request_url();
        return;
    }
    const QString text = textOf(args.value(1));
    const kval* result = function->getReturnValue();
    if (returnValToQueryStatus(result, KReqbar::SqlQuery::QUERY_FAIL) == KReqbar::SqlQuery::QUERY_SUCCESS) {
        StatementPtr statement(new DbMonitoredPreparedStmt);
        statement->obj = keyOf(result);
        statement->query = statement->resolvedQuery = text;
        statement->creatingObject = keyOf(link);
        statement->theKval = KvalContainer::keep(result);
        _monitoredDbStatements.insert(statement->obj, statement);
        KLOG(_log, KDebug::KDBG3) << "Prepared statement: " + text;
        return;
    }
    kval rv;
    const kval* error = kovo_read_property(KV_OBJCE(link), const_cast<kval*>(link), "error", 5, 1, &rv);
    recordFailedPrepare(text, textOf(error));
}

void ReqbarMysqliProcHandler::onProcMySqliStmtInit(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (args.size() == 0) {
        KLOG(_log, KDebug::KDBG1) << "onProcMySqliPrepare : Wrong number of params -" << 0 << "at"
                                  << reqbar_get_executed_location();
        return;
    }
    const kval* link = args.object(0);
    const kval* result = function->getReturnValue();
    if (link && result && KV_IS_OBJECT(result))
        createStatement(result, link);
}

void ReqbarMysqliProcHandler::onProcMySqliStmtPrepare(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (args.size() < 2)
        return;
    StatementPtr statement = GET_STATEMENT_BY_OBJ(args.value(0));
    if (!statement) {
        KLOG(_log, KDebug::KDBG1) << "Cannot find statement object in mysqli_stmt_prepare at"
                                  << reqbar_get_executed_location();
        return;
    }
    if (!GET_DB_BY_OBJ_ID(statement->creatingObject)) {
        KLOG(_log, KDebug::KERROR) << "Cannot find db object in mysqli_stmt_prepare at" << reqbar_get_executed_location();
        return;
    }
    const kval* sql = args.value(1);
    if (!sql || !KV_IS_STRING(sql))
        return;
    statement->query = KVAL_TO_QSTRING(sql);
    const kval* result = function->getReturnValue();
    if (result && KV_TYPE(result) == KOVO_IS_TRUE) {
        statement->resolvedQuery = statement->query;
        KLOG(_log, KDebug::KDBG3) << "Prepared statement: " + statement->query;
        return;
    }
    recordFailedPrepare(statement->query, getMysqliStmtErrorMsg(args.value(0)));
}

void ReqbarMysqliProcHandler::onProcMySqliBindParam(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    const kval* self = args.object(0);
    if (!self)
        return;
    StatementPtr statement = GET_STATEMENT_BY_OBJ(self);
    if (!statement) {
        KLOG(_log, KDebug::KERROR) << "Cannot find statement for object in mysqli_stmt_bind_param";
        return;
    }
    if (!GET_DB_BY_OBJ_ID(statement->creatingObject)) {
        KLOG(_log, KDebug::KERROR) << "Cannot find DB object for statement" << statement->query << "in 'bindValue'";
        return;
    }
    const QString types = args.size() >= 2 ? KVAL_TO_QSTRING(args.value(1)) : QString();
    if (args.size() != types.length() + 2) {
        KLOG(_log, KDebug::KDBG2) << "Wrong number of parameters passed to bind_param";
        return;
    }
    const kval* result = function->getReturnValue();
    if (!result || KV_TYPE(result) != KOVO_IS_TRUE || types.isEmpty())
        return;
    if (!appendTypedParams(statement, types, args, 2))
        KLOG(_log, KDebug::KDBG2) << "onProcMySqliBindParam: Wrong parameter type passed to bind_param:" << types
            << "in" << kovo_get_current_request_url();
}

void ReqbarMysqliProcHandler::onProcMySqliStmtReset(PHPFunction* function)
{
    if (!isCollecting())
        return;
    const kval* result = function->getReturnValue();
    if (!result || KV_TYPE(result) != KOVO_IS_TRUE)
        return;
    KvalArray args(function);
    if (const kval* statement = args.object(0))
        resetStatement(statement, true, false);
}

void ReqbarMysqliProcHandler::onProcMySqliExecute(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (const kval* statement = args.object(0))
        executeStatement(static_cast<const kval*>(nullptr), statement, function, false);
}

QString ReqbarMysqliProcHandler::getMysqliDbErrorMsg(const kval* link)
{
    if (!link)
        return QString();
    DbConnectionPtr connection = GET_DB_BY_OBJ(link);
    const bool legacy = connection && connection->type == DbMonitoredObject::TYPE_MYSQL;
    return callPhpForText(legacy ? "mysql_error" : "mysqli_error", link);
}

QString ReqbarMysqliProcHandler::getMysqliStmtErrorMsg(const kval* statement)
{
    return statement ? callPhpForText("mysqli_stmt_error", statement) : QString();
}

QString ReqbarMysqliProcHandler::getMysqliErrorIfNullOrFalse(const kval* result, const kval* link, const kval* statement)
{
    if (statement)
        return getMysqliStmtErrorMsg(statement);
    if (link && (!result || KV_IS_NULL(result) || KV_TYPE(result) == KOVO_IS_FALSE))
        return getMysqliDbErrorMsg(link);
    return QString();
}

QString ReqbarMysqliProcHandler::getErrorMsg(KReqbar::SqlQuery&, const DbConnectionPtr& connection,
                                             const StatementPtr& statement, PHPFunction*)
{
    return getMysqliErrorIfNullOrFalse(nullptr, connection && connection->theKval ? connection->theKval.data() : nullptr,
                                       statement && statement->theKval ? statement->theKval.data() : nullptr);
}

int ReqbarMysqliProcHandler::getAffectedRows(KReqbar::SqlQuery& query, const DbConnectionPtr& connection,
                                             const StatementPtr& statement, PHPFunction* function)
{
    const bool select = isSelect(query);
    const kval* result = function ? function->getReturnValue() : nullptr;
    if (select && isResource(result))
        return callPhpForCount("mysql_num_rows", result, 0);
    if (connection && connection->theKval && connection->type == DbMonitoredObject::TYPE_MYSQL)
        return select ? 0 : callPhpForCount("mysql_affected_rows", connection->theKval.data(), 0);
    if (statement && statement->theKval)
        return callPhpForCount(select ? "mysqli_stmt_num_rows" : "mysqli_stmt_affected_rows",
                                                 statement->theKval.data(), 0);
    if (!connection || !connection->theKval)
        return -1;
    if (select)
        return result && KV_IS_OBJECT(result) ? callPhpForCount("mysqli_num_rows", result, 0) : -1;
    return callPhpForCount("mysqli_affected_rows", connection->theKval.data(), 0);
}
