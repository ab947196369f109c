#include "ReqbarMySqliHandler.h"

#include "KEventHooks.h"
#include "KvalArray.h"
#include "KvalContainer.h"
#include "PHPFunction.h"
#include "ReqbarValueHelpers.h"
#include "kovo_engine.h"
#include "kovo_request.h"

namespace {

kval* thisObject(PHPFunction* function)
{
    kval* self = function->getThisPtr();
    return self && KV_IS_OBJECT(self) ? self : nullptr;
}

bool isBuiltIn(PHPFunction* function)
{
    return function->getLine() == 0;
}

enum TransactionKind { Begin, Autocommit, Commit, Rollback };

} // namespace

ReqbarMySqliHandler::ReqbarMySqliHandler(KDebug::StreamId log) : ReqbarSqlHandler(log)
{
    KEventHooks* hooks = KEventHooks::getInstance();
    auto watch = [&](const char* scope, const char* name, void (ReqbarMySqliHandler::*leave)(PHPFunction*)) {
        hooks->addWatchFunction(scope, name, this, nullptr, kHookMember(leave));
    };
    watch("mysqli", "__construct", &ReqbarMySqliHandler::onMySqliCtor);
    watch("mysqli", "mysqli", &ReqbarMySqliHandler::onMySqliCtor);
    watch("mysqli", "stmt_init", &ReqbarMySqliHandler::onMySqliStmtInit);
    watch("mysqli", "real_connect", &ReqbarMySqliHandler::onMySqliRealConnect);
    watch("mysqli", "query", &ReqbarMySqliHandler::onMySqliQuery);
    watch("mysqli", "prepare", &ReqbarMySqliHandler::onMySqliPrepare);
    watch("mysqli_stmt", "__construct", &ReqbarMySqliHandler::onMySqliStmtCtor);
    watch("mysqli_stmt", "mysqli_stmt", &ReqbarMySqliHandler::onMySqliStmtCtor);
    watch("mysqli_stmt", "prepare", &ReqbarMySqliHandler::onMySqliStmtPrepare);
    watch("mysqli_stmt", "free_result", &ReqbarMySqliHandler::onMySqlStmtFreeResult);
    watch("mysqli_stmt", "bind_param", &ReqbarMySqliHandler::onMySqliBindParam);
    watch("mysqli_stmt", "reset", &ReqbarMySqliHandler::onMySqliReset);
    watch("mysqli_stmt", "execute", &ReqbarMySqliHandler::onMySqliExecute);
    watch("mysqli", "real_query", &ReqbarMySqliHandler::onMySqliRealQuery);
    watch("mysqli", "multi_query", &ReqbarMySqliHandler::onMySqliMultiQuery);
    watch("mysqli", "begin_transaction", &ReqbarMySqliHandler::onMySqliBeginTransaction);
    watch("mysqli", "autocommit", &ReqbarMySqliHandler::onMySqliAutocommit);
    watch("mysqli", "commit", &ReqbarMySqliHandler::onMySqliCommit);
    watch("mysqli", "rollback", &ReqbarMySqliHandler::onMySqliRollback);
    _result = kovo_fetch_list_dtor_id("mysql result");
    _link = kovo_fetch_list_dtor_id("mysql link");
    _plink = kovo_fetch_list_dtor_id("mysql link persistent");
}

ReqbarMySqliHandler::~ReqbarMySqliHandler() = default;

QString ReqbarMySqliHandler::connectionName(PHPFunction* function)
{
    KvalArray args(function);
    return KVAL_TO_QSTRING(args.value(0)) + QLatin1Char(';') + KVAL_TO_QSTRING(args.value(3));
}

void ReqbarMySqliHandler::onMySqliCtor(PHPFunction* function)
{
    if (!isCollecting())
        return;
    if (kval* self = thisObject(function))
        createNewDatabaseConnection(connectionName(function), self, DbMonitoredObject::TYPE_MYSQLI_OO);
}

void ReqbarMySqliHandler::onMySqliRealConnect(PHPFunction* function)
{
    KLOG(_log, KDebug::KDBG2) << "Entering mysqli::real_connect function";
    onMySqliCtor(function);
}

void ReqbarMySqliHandler::onMySqliQuery(PHPFunction* function)
{
    KLOG(_log, KDebug::KDBG2) << "Entering mysqli::query function";
    if (!isBuiltIn(function) || !isCollecting())
        return;
    kval* self = thisObject(function);
    if (!GET_DB_BY_OBJ(self)) {
        KLOG(_log, KDebug::KERROR) << "onMySqliQuery::Cannot find db object for 'query'";
        return;
    }
    KvalArray args(function);
    executeQuery(static_cast<const kval*>(self), args.value(0), function);
}

void ReqbarMySqliHandler::onMySqliRealQuery(PHPFunction* function)
{
    KLOG(_log, KDebug::KDBG2) << "Entering mysqli::real_query function";
    if (!isCollecting() || !isBuiltIn(function))
        return;
    kval* self = thisObject(function);
    if (!self)
        return;
    KvalArray args(function);
    const kval* sql = args.value(0);
    if (sql && KV_IS_STRING(sql))
        executeQuery(static_cast<const kval*>(self), sql, function);
}

void ReqbarMySqliHandler::onMySqliMultiQuery(PHPFunction* function)
{
    KLOG(_log, KDebug::KDBG2) << "Entering mysqli::multi_query function";
    if (!isCollecting() || !isBuiltIn(function))
        return;
    kval* self = thisObject(function);
    DbConnectionPtr connection = GET_DB_BY_OBJ(self);
    if (!connection) {
        KLOG(_log, KDebug::KERROR) << "onMySqliMultiQuery::Cannot find db object for 'query'";
        return;
    }
    KvalArray args(function);
    KReqbar::SqlQuery query;
    query.resolvedStmt = KVAL_TO_QSTRING(args.value(0));
    query.rowsAffected = int(AFFECTED_ROWS_FROM_STMT(self));
    KLOG(_log, KDebug::KDBG3) << "Rows Affected in the last mysqli::multi_query " + QString::number(query.rowsAffected);
    finishMysqliQuery(connection, query, function, self, KReqbar::SqlQuery::QUERY_FAIL);
    KReqbar::instance()->addRequestSqlQuery(query);
}

void ReqbarMySqliHandler::onMySqliPrepare(PHPFunction* function)
{
    if (!isCollecting())
        return;
    kval* self = thisObject(function);
    if (!self)
        return;
    if (!GET_DB_BY_OBJ(self)) {
        KLOG(_log, KDebug::KERROR) << "ReqbarMySqliHandler::onMySqliPrepare - Cannot find db object for 'prepare' in"
                                   << kovo_get_current_request_url();
        return;
    }
    const kval* result = function->getReturnValue();
    if (result && KV_IS_OBJECT(result)) {
        KvalArray args(function);
        prepareStatement(result, args.value(0), self);
    }
}

void ReqbarMySqliHandler::onMySqliStmtInit(PHPFunction* function)
{
    if (!isCollecting())
        return;
    kval* self = thisObject(function);
    const kval* result = function->getReturnValue();
    if (self && function->getArgumentsCount() == 0 && result && KV_IS_OBJECT(result))
        createStatement(result, self);
}

void ReqbarMySqliHandler::onMySqliStmtCtor(PHPFunction* function)
{
    if (!isCollecting())
        return;
    kval* self = thisObject(function);
    if (!self || function->getArgumentsCount() < 1)
        return;
    KvalArray args(function);
    const kval* link = args.value(0);
    const kval* sql = args.value(1);
    if (!link || !KV_IS_OBJECT(link) || (args.size() > 1 && (!sql || !KV_IS_STRING(sql))))
        return;
    StatementPtr statement(new DbMonitoredPreparedStmt);
    statement->obj = keyOf(self);
    statement->creatingObject = keyOf(link);
    statement->query = KVAL_TO_QSTRING(sql);
    _monitoredDbStatements.insert(statement->obj, statement);
}

void ReqbarMySqliHandler::onMySqliStmtPrepare(PHPFunction* function)
{
    if (!isCollecting())
        return;
    kval* self = thisObject(function);
    if (!self || function->getArgumentsCount() != 1)
        return;
    KvalArray args(function);
    const kval* sql = args.value(0);
    if (sql && KV_IS_STRING(sql))
        prepareStatement(self, sql, nullptr);
}

void ReqbarMySqliHandler::onMySqlStmtFreeResult(PHPFunction* function)
{
    if (!isCollecting())
        return;
    resetStatement(static_cast<const kval*>(thisObject(function)), false, true);
}

void ReqbarMySqliHandler::onMySqliBindParam(PHPFunction* function)
{
    KLOG(_log, KDebug::KDBG2) << "Entering mysqli_stmt::bind_param function";
    if (!isCollecting())
        return;
    kval* self = thisObject(function);
    StatementPtr statement = GET_STATEMENT_BY_OBJ(self);
    if (!statement) {
        KLOG(_log, KDebug::KERROR) << "Cannot find statement for object in 'bindValue'";
        return;
    }
    if (!GET_DB_BY_OBJ_ID(statement->creatingObject)) {
        KLOG(_log, KDebug::KERROR) << "Cannot find DB object for statement" << statement->query << "in 'bindValue'";
        return;
    }
    KvalArray args(function);
    const QString types = KVAL_TO_QSTRING(args.value(0));
    if (args.size() != types.length() + 1) {
        KLOG(_log, KDebug::KDBG2) << "Wrong number of parameters passed to bind_param";
        return;
    }
    const kval* result = function->getReturnValue();
    if (!result || KV_TYPE(result) != KOVO_IS_TRUE || types.isEmpty())
        return;
    if (!appendTypedParams(statement, types, args, 1))
        KLOG(_log, KDebug::KERROR) << "onMySqliBindParam: Wrong parameter type passed to bind_param:" << types
            << "in" << kovo_get_current_request_url();
}

void ReqbarMySqliHandler::onMySqliReset(PHPFunction* function)
{
    if (!isCollecting())
        return;
    kval* self = thisObject(function);
    if (!self)
        return;
    StatementPtr statement = GET_STATEMENT_BY_OBJ(self);
    if (!statement) {
        KLOG(_log, KDebug::KERROR) << "Cannot find statement for object in 'mysqli_stmt::reset' at"
                                   << reqbar_get_executed_location();
        return;
    }
    statement->resolvedQuery.clear();
    statement->boundedValues.clear();
}

void ReqbarMySqliHandler::onMySqliExecute(PHPFunction* function)
{
    if (!isCollecting() || !isBuiltIn(function))
        return;
    executeStatement(static_cast<const kval*>(nullptr), thisObject(function), function, false);
}

void ReqbarMySqliHandler::recordTransaction(PHPFunction* function, int kind, const char* missingLine,
                                            const char* gotLine)
{
    kval* self = thisObject(function);
    DbConnectionPtr connection = GET_DB_BY_OBJ(self);
    if (!connection) {
        KLOG(_log, KDebug::KERROR) << missingLine;
        return;
    }
    KReqbar::SqlQuery query;
    if (kind == Begin || kind == Autocommit)
        doBeginTransaction(connection, query);
    else if (kind == Commit)
        doCommitTransaction(connection, query);
    else
        query.resolvedStmt = rollbackTransactionStr;
    finishMysqliQuery(connection, query, function, self, KReqbar::SqlQuery::QUERY_FAIL);
    KReqbar::instance()->addRequestSqlQuery(query);
    KLOG(_log, KDebug::KDBG3) << gotLine << query.resolvedStmt;
}

void ReqbarMySqliHandler::onMySqliBeginTransaction(PHPFunction* function)
{
    if (!isCollecting() || !isBuiltIn(function))
        return;
    recordTransaction(function, Begin, "Cannot find db object for 'beginTransaction'", "Got mysqli::begin_transaction:");
}

void ReqbarMySqliHandler::onMySqliAutocommit(PHPFunction* function)
{
    // Collected only while the toolbar collects SQL, as every other record:
    // also the monitor's own calls into PHP and uncollected requests stay out.
    if (!isCollecting() || function->getArgumentsCount() == 0)
        return;
    KvalArray args(function);
    const kval* mode = args.value(0);
    if (!mode || KV_TYPE(mode) != KOVO_IS_FALSE || !isBuiltIn(function))
        return;
    recordTransaction(function, Autocommit, "Cannot find db object for 'autocommit'", "Got mysqli::autocommit(false):");
}

void ReqbarMySqliHandler::onMySqliCommit(PHPFunction* function)
{
    if (!isCollecting() || !isBuiltIn(function))
        return;
    recordTransaction(function, Commit, "Cannot find db object for 'commit'", "Got mysqli::commit:");
}

void ReqbarMySqliHandler::onMySqliRollback(PHPFunction* function)
{
    if (!isCollecting() || !isBuiltIn(function))
        return;
    recordTransaction(function, Rollback, "Cannot find db object for 'rollback'", "Got mysqli::rollback:");
}

void ReqbarMySqliHandler::finishQuery(KReqbar::SqlQuery& query, const DbConnectionPtr& connection,
                                      const StatementPtr& statement, PHPFunction* function, bool /*nullIsFailure*/)
{
    ReqbarSqlHandler::finishQuery(query, connection, statement, function, true);
}

void ReqbarMySqliHandler::finishMysqliQuery(const DbConnectionPtr& connection, KReqbar::SqlQuery& query,
                                            PHPFunction* function, const kval* /*value*/,
                                            KReqbar::SqlQuery::QUERY_STATUS /*status*/)
{
    ReqbarSqlHandler::finishQuery(query, connection, StatementPtr(), function, true);
}

QString ReqbarMySqliHandler::getErrorMsg(KReqbar::SqlQuery&, const DbConnectionPtr& connection,
                                         const StatementPtr& statement, PHPFunction*)
{
    if (statement && statement->theKval)
        return callPhpForText("mysqli_stmt_error", statement->theKval.data());
    if (connection && connection->theKval)
        return callPhpForText("mysqli_error", connection->theKval.data());
    return QString();
}

int ReqbarMySqliHandler::getAffectedRows(KReqbar::SqlQuery& query, const DbConnectionPtr& connection,
                                         const StatementPtr& statement, PHPFunction* function)
{
    if (statement && statement->theKval) {
        const bool select = query.resolvedStmt.startsWith(QLatin1String("select"), Qt::CaseInsensitive);
        return callPhpForCount(select ? "mysqli_stmt_num_rows" : "mysqli_stmt_affected_rows", statement->theKval.data(), 0);
    }
    if (connection && connection->theKval)
        return callPhpForCount("mysqli_affected_rows", connection->theKval.data(), 0);
    kval* result = function ? function->getReturnValue() : nullptr;
    if (result && KV_IS_OBJECT(result) && KV_OBJCE(result)->name
        && QByteArray(KSTR_VAL(KV_OBJCE(result)->name)) == "mysqli_result") {
        kval rv;
        const kval* rows = kovo_read_property(KV_OBJCE(result), result, "num_rows", 8, 1, &rv);
        return rows && KV_IS_LONG(rows) ? int(KV_LVAL(rows)) : 0;
    }
    return 0;
}
