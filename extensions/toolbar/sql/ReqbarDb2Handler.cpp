#include "ReqbarDb2Handler.h"

#include "KEventHooks.h"
#include "KvalArray.h"
#include "PHPFunction.h"
#include "ReqbarValueHelpers.h"
#include "kovo_engine.h"

ReqbarDb2Handler::ReqbarDb2Handler(KDebug::StreamId log) : ReqbarSqlHandler(log)
{
    KLOG(_log, KDebug::KDBG1) << "Reqbar: Hooking DB2 functions";
    KEventHooks* hooks = KEventHooks::getInstance();
    typedef void (ReqbarDb2Handler::*Member)(PHPFunction*);
    auto watch = [&](const char* name, Member enter, Member leave) {
        hooks->addWatchFunction(QByteArray(), name, this, enter ? kHookMember(enter) : nullptr,
                                leave ? kHookMember(leave) : nullptr);
    };
    watch("db2_commit", nullptr, &ReqbarDb2Handler::onDB2Commit);
    watch("db2_rollback", nullptr, &ReqbarDb2Handler::onDB2Rollback);
    watch("db2_connect", nullptr, &ReqbarDb2Handler::onProcDB2Connect);
    watch("db2_pconnect", nullptr, &ReqbarDb2Handler::onProcDB2Connect);
    watch("db2_prepare", nullptr, &ReqbarDb2Handler::onProcDB2Prepare);
    watch("db2_bind_param", nullptr, &ReqbarDb2Handler::onProcDB2BindParam);
    watch("db2_execute", &ReqbarDb2Handler::onProcDB2ExecuteEnter, &ReqbarDb2Handler::onProcDB2ExecuteLeave);
    watch("db2_exec", nullptr, &ReqbarDb2Handler::onProcDB2Exec);
    watch("db2_autocommit", nullptr, &ReqbarDb2Handler::onProcDB2AutoCommit);
    _dbAutoCommitOn = kovo_get_constant_str("DB2_AUTOCOMMIT_ON", 17);
}

ReqbarDb2Handler::~ReqbarDb2Handler() = default;

bool ReqbarDb2Handler::isAutoCommitOn(const kval* mode) const
{
    // Without the constant, the extension's documented value 1.
    const kovo_long on = _dbAutoCommitOn && KV_IS_LONG(_dbAutoCommitOn) ? KV_LVAL(_dbAutoCommitOn) : 1;
    return mode && KV_IS_LONG(mode) && KV_LVAL(mode) == on;
}

void ReqbarDb2Handler::finishQuery(const DbConnectionPtr& connection, KReqbar::SqlQuery& query, PHPFunction* function,
                                   QUERY_STATUS status)
{
    if (function) {
        query.executionTime = function->getCallInfo().getLastInclusiveElapsed();
        query.status = returnValToQueryStatus(function->getReturnValue(), status);
        if (query.status == KReqbar::SqlQuery::QUERY_FAIL)
            getErrorMsg(query, connection, StatementPtr(), function);
    }
    ReqbarSqlHandler::finishQuery(query, connection, StatementPtr(), function, false);
}

void ReqbarDb2Handler::beginIfNeeded(const DbConnectionPtr& connection, PHPFunction* function)
{
    if (connection->inAutoCommit || getCurrentTransactionId(connection->obj) != -1)
        return;
    KReqbar::SqlQuery begin;
    doBeginTransaction(connection, begin);
    finishQuery(connection, begin, function, KReqbar::SqlQuery::QUERY_FAIL);
    begin.status = KReqbar::SqlQuery::QUERY_SUCCESS;
    begin.errorMsg.clear();
    KReqbar::instance()->addRequestSqlQuery(begin);
}

void ReqbarDb2Handler::onProcDB2Connect(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (args.size() == 0) {
        KLOG(_log, KDebug::KDBG1) << "ReqbarDb2Handler::onProcDB2Connect:" << 0 << "args received";
        return;
    }
    const kval* database = args.value(0);
    const kval* result = function->getReturnValue();
    if (!isString(database) || !isResource(result))
        return;
    const QString name = KVAL_TO_QSTRING(database);
    KLOG(_log, KDebug::KDBG3) << "new DB2 connection" << keyOf(result) << "for" << name;
    DbConnectionPtr connection = createNewDatabaseConnection(name, result, DbMonitoredObject::TYPE_DB2);
    const kval* options = args.size() >= 4 ? args.value(3) : nullptr;
    if (connection && options && KV_IS_ARRAY(options))
        if (const kval* mode = kovo_hash_str_find(KV_ARR(options), "autocommit", 10))
            connection->inAutoCommit = isAutoCommitOn(mode);
}

void ReqbarDb2Handler::onProcDB2Prepare(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (args.size() < 2 || !isResource(args.value(0)) || !isString(args.value(1)))
        return;
    DbConnectionPtr connection = GET_DB_BY_OBJ(args.value(0));
    if (!connection) {
        KLOG(_log, KDebug::KERROR) << "Cannot find db2 object for 'prepare'";
        return;
    }
    const QString text = KVAL_TO_QSTRING(args.value(1));
    const kval* result = function->getReturnValue();
    if (!result || KV_IS_UNDEF(result)) {
        KReqbar::SqlQuery query;
        query.resolvedStmt = text;
        KLOG(_log, KDebug::KDBG3) << "ReqbarDb2Handler::onProcDB2Prepare:" << text;
        finishQuery(connection, query, function, KReqbar::SqlQuery::QUERY_FAIL);
        KReqbar::instance()->addRequestSqlQuery(query);
        return;
    }
    if (!isResource(result))
        return;
    StatementPtr statement(new DbMonitoredPreparedStmt);
    statement->obj = keyOf(result);
    statement->query = statement->resolvedQuery = text;
    statement->creatingObject = connection->obj;
    _monitoredDbStatements.insert(statement->obj, statement);
    KLOG(_log, KDebug::KDBG3) << connection->name << ":" << "prepared statement" << text;
}

void ReqbarDb2Handler::onProcDB2BindParam(PHPFunction* function)
{
    if (!isCollecting())
        return;
    const kval* result = function->getReturnValue();
    if (!result || KV_TYPE(result) != KOVO_IS_TRUE)
        return;
    KvalArray args(function);
    if (args.size() <= 2)
        return;
    const kval* number = args.value(1);
    if (isResource(args.value(0)) && number && KV_IS_LONG(number) && isString(args.value(2)))
        bindStatmentParamName(args.value(0), number, args.value(2), function);
}

bool ReqbarDb2Handler::executionOf(KvalArray& args, StatementPtr& statement, DbConnectionPtr& connection)
{
    if (args.size() < 1 || !isResource(args.value(0)))
        return false;
    statement = GET_STATEMENT_BY_OBJ(args.value(0));
    if (!statement) {
        KLOG(_log, KDebug::KERROR) << "Cannot find statement for object in 'db2_execute'";
        return false;
    }
    connection = GET_DB_BY_OBJ_ID(statement->creatingObject);
    if (!connection) {
        KLOG(_log, KDebug::KERROR) << "Cannot find db object from statement in 'db2_execute'";
        return false;
    }
    return true;
}

void ReqbarDb2Handler::onProcDB2ExecuteEnter(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    StatementPtr statement;
    DbConnectionPtr connection;
    if (!executionOf(args, statement, connection))
        return;
    beginIfNeeded(connection, function);
    if (args.size() == 1) {
        replaceBoundValues(statement);
    } else if (const kval* values = args.value(1)) {
        if (KV_IS_ARRAY(kovo_val_deref(const_cast<kval*>(values)))) {
            bindParamsFromKvalArray(statement, values);
            replaceBoundValues(statement);
        }
    }
}

void ReqbarDb2Handler::onProcDB2ExecuteLeave(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    StatementPtr statement;
    DbConnectionPtr connection;
    if (!executionOf(args, statement, connection))
        return;
    KLOG(_log, KDebug::KDBG3) << "DB Connection" << statement->resolvedQuery;
    KReqbar::SqlQuery query;
    query.preparedStmt = statement->query;
    query.resolvedStmt = statement->resolvedQuery;
    query.hasBoundValues = !statement->boundedValues.isEmpty();
    query.rowsAffected = query.resolvedStmt.startsWith(QLatin1String("select"), Qt::CaseInsensitive)
        ? -1
        : getDb2NumRows(args.value(0));
    finishQuery(connection, query, function, KReqbar::SqlQuery::QUERY_FAIL);
    KLOG(_log, KDebug::KDBG3) << "Added sql query" << query.resolvedStmt << "with affected rows " << query.rowsAffected;
    KReqbar::instance()->addRequestSqlQuery(query);
}

void ReqbarDb2Handler::onProcDB2Exec(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (args.size() < 1 || !isResource(args.value(0)))
        return;
    DbConnectionPtr connection = GET_DB_BY_OBJ(args.value(0));
    if (!connection) {
        KLOG(_log, KDebug::KERROR) << "Cannot find db object from statement in 'db2_exec'";
        return;
    }
    if (args.size() >= 2 && !isString(args.value(1)))
        return;
    const QString text = args.size() >= 2 ? KVAL_TO_QSTRING(args.value(1)) : QString();
    beginIfNeeded(connection, function);
    KLOG(_log, KDebug::KDBG3) << "DB Connection" << text;
    KReqbar::SqlQuery query;
    query.preparedStmt = query.resolvedStmt = text;
    finishQuery(connection, query, function, KReqbar::SqlQuery::QUERY_FAIL);
    KReqbar::instance()->addRequestSqlQuery(query);
}

void ReqbarDb2Handler::onProcDB2AutoCommit(PHPFunction* function)
{
    // Only the connection's mode changes, so it is followed while nothing is collected too.
    KvalArray args(function);
    if (args.size() < 1 || !args.value(0))
        return;
    DbConnectionPtr connection = GET_DB_BY_OBJ(args.value(0));
    if (!connection) {
        KLOG(_log, KDebug::KERROR) << "Cannot find db2 object for 'autocommit'";
        return;
    }
    if (args.size() >= 2)
        connection->inAutoCommit = isAutoCommitOn(args.value(1));
}

void ReqbarDb2Handler::endTransaction(PHPFunction* function, bool commit)
{
    KvalArray args(function);
    const kval* link = args.size() > 0 ? args.value(0) : nullptr;
    if (!commit && !isResource(link))
        return;
    DbConnectionPtr connection = GET_DB_BY_OBJ(link);
    if (!connection) {
        KLOG(_log, KDebug::KERROR) << (commit ? "Cannot find db2 object for 'commit'" : "Cannot find db2 object for 'rollback'");
        return;
    }
    recordTransactionEnd(connection, commit, function);
}

void ReqbarDb2Handler::onDB2Commit(PHPFunction* function)
{
    if (isCollecting())
        endTransaction(function, true);
}

void ReqbarDb2Handler::onDB2Rollback(PHPFunction* function)
{
    // Recorded only while collecting, as every other record.
    if (isCollecting())
        endTransaction(function, false);
}

QString ReqbarDb2Handler::getErrorMsg(KReqbar::SqlQuery& query, const DbConnectionPtr&, const StatementPtr&,
                                      PHPFunction*)
{
    kval result;
    if (reqbarCallPhpFunction("db2_stmt_errormsg", 0, nullptr, KOVO_IS_STRING, &result)) {
        if (KV_IS_STRING(&result))
            query.errorMsg = KVAL_TO_QSTRING(&result);
        kovo_val_release(&result);
    }
    return query.errorMsg;
}

int ReqbarDb2Handler::getAffectedRows(KReqbar::SqlQuery&, const DbConnectionPtr&, const StatementPtr& statement,
                                      PHPFunction*)
{
    if (!statement || !statement->theKval)
        return -1;
    return getDb2NumRows(statement->theKval.data());
}

int ReqbarDb2Handler::getDb2NumRows(const kval* statement)
{
    if (!statement)
        return 0;
    const int rows = callPhpForCount("db2_num_rows", statement, 0);
    return rows == -1 ? 0 : rows;
}
