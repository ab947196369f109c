#include "ReqbarOciHandler.h"

#include "KEventHooks.h"
#include "KvalArray.h"
#include "PHPFunction.h"
#include "ReqbarValueHelpers.h"
#include "kovo_engine.h"
#include "kovo_request.h"

ReqbarOciHandler::ReqbarOciHandler(KDebug::StreamId log) : ReqbarSqlHandler(log)
{
    KEventHooks* hooks = KEventHooks::getInstance();
    typedef void (ReqbarOciHandler::*Member)(PHPFunction*);
    auto atExit = [&](const char* name, Member member) {
        hooks->addWatchFunction(QByteArray(), name, this, nullptr, kHookMember(member));
    };
    auto atEntry = [&](const char* name, Member member) {
        hooks->addWatchFunction(QByteArray(), name, this, kHookMember(member), nullptr);
    };
    atExit("oci_commit", &ReqbarOciHandler::onOCICommit);
    atExit("oci_rollback", &ReqbarOciHandler::onOCIRollback);
    atExit("oci_connect", &ReqbarOciHandler::onProcOCIConnect);
    atExit("oci_pconnect", &ReqbarOciHandler::onProcOCIConnect);
    atExit("oci_new_connect", &ReqbarOciHandler::onProcOCIConnect);
    atEntry("oci_close", &ReqbarOciHandler::onProcOCIClose);
    atExit("oci_parse", &ReqbarOciHandler::onProcOCIParse);
    atEntry("oci_bind_by_name", &ReqbarOciHandler::onProcOCIBindByName);
    atExit("oci_execute", &ReqbarOciHandler::onProcOCIExecute);
    atExit("oci_new_cursor", &ReqbarOciHandler::onProcOCINewCursor);
    atExit("oci_bind_array_by_name", &ReqbarOciHandler::onProcOCIBindByArrayName);
    _noAutoCommit = kovo_get_constant_str("OCI_NO_AUTO_COMMIT", 18);
    _statement = kovo_fetch_list_dtor_id("oci8 statement");
    _connection = kovo_fetch_list_dtor_id("oci8 connection");
    _pconnection = kovo_fetch_list_dtor_id("oci8 persistent connection");
}

ReqbarOciHandler::~ReqbarOciHandler() = default;

bool ReqbarOciHandler::isAutoCommitMode(kovo_long mode, const kval* noAutoCommit)
{
    const kovo_long manual = noAutoCommit && KV_IS_LONG(noAutoCommit) ? KV_LVAL(noAutoCommit) : 0;
    return mode != manual;
}

void ReqbarOciHandler::onProcOCIConnect(PHPFunction* function)
{
    if (!isCollecting())
        return;
    const kval* result = function->getReturnValue();
    if (!isResource(result))
        return;
    KvalArray args(function);
    const kval* connectionString = args.value(2);
    const QString name = isString(connectionString) ? KVAL_TO_QSTRING(connectionString) : QString();
    KLOG(_log, KDebug::KDBG3) << "new OCI connection" << keyOf(result) << "for" << name;
    createNewDatabaseConnection(name, result, DbMonitoredObject::TYPE_OCI);
}

void ReqbarOciHandler::onProcOCIClose(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (isResource(args.value(0)))
        removeDatabaseConnection(args.value(0));
}

void ReqbarOciHandler::onProcOCIParse(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    const kval* result = function->getReturnValue();
    if (isResource(args.value(0)) && isString(args.value(1)) && isResource(result))
        prepareStatement(result, args.value(1), args.value(0));
}

void ReqbarOciHandler::onProcOCIBindByName(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (args.size() > 2 && isResource(args.value(0)) && isString(args.value(1)))
        bindStatmentValue(args.value(0), args.value(1), args.value(2), function);
}

void ReqbarOciHandler::onProcOCINewCursor(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (args.size() == 0)
        return;
    if (!GET_DB_BY_OBJ(args.value(0))) {
        KLOG(_log, KDebug::KERROR) << "Cannot find db object for 'oci_new_cursor'";
        return;
    }
    const kval* result = function->getReturnValue();
    if (isResource(result))
        createStatement(result, args.value(0))->isCursor = true;
}

void ReqbarOciHandler::onProcOCIBindByArrayName(PHPFunction*)
{
}

void ReqbarOciHandler::onProcOCIExecute(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    const kval* handle = args.value(0);
    if (!isResource(handle))
        return;
    StatementPtr statement = GET_STATEMENT_BY_OBJ(handle);
    if (!statement) {
        KLOG(_log, KDebug::KDBG2) << "Cannot find statement for object in 'oci_execute' in"
                                  << kovo_get_current_request_url();
        return;
    }
    if (statement->isCursor)
        return;
    DbConnectionPtr connection = GET_DB_BY_OBJ_ID(statement->creatingObject);
    if (!connection) {
        KLOG(_log, KDebug::KERROR) << "Cannot find DB object for statement" << statement->query << "in 'execute'";
        return;
    }
    // The mode names what it does: OCI_NO_AUTO_COMMIT leaves the work to a
    // commit, every other mode commits on success.
    if (args.size() >= 2) {
        const kval* mode = args.value(1);
        connection->inAutoCommit = isAutoCommitMode(mode ? kovo_val_get_long(mode) : 0, _noAutoCommit);
    }
    if (!connection->inAutoCommit && getCurrentTransactionId(connection->obj) == -1) {
        KReqbar::SqlQuery begin;
        doBeginTransaction(connection, begin);
        finishQuery(begin, connection, StatementPtr(), nullptr, false);
        begin.status = KReqbar::SqlQuery::QUERY_SUCCESS;
        begin.errorMsg.clear();
        KReqbar::instance()->addRequestSqlQuery(begin);
    }
    executeStatement(static_cast<const kval*>(nullptr), handle, function, false);
}

void ReqbarOciHandler::endTransaction(PHPFunction* function, bool commit)
{
    const char* what = commit ? "ReqbarOciHandler::onOCICommit:" : "ReqbarOciHandler::onOCIRollback:";
    if (function->getArgumentsCount() == 0) {
        KLOG(_log, KDebug::KDBG1) << what << 0 << "args received";
        return;
    }
    KvalArray args(function);
    DbConnectionPtr connection = GET_DB_BY_OBJ(args.value(0));
    if (!connection) {
        if (commit)
            KLOG(_log, KDebug::KERROR) << "onOCICommit: Cannot find db object for 'commit' at"
                                       << kovo_get_current_request_url();
        else
            KLOG(_log, KDebug::KERROR) << "Cannot find db object for 'rollback'";
        return;
    }
    const KReqbar::SqlQuery query = recordTransactionEnd(connection, commit, function);
    KLOG(_log, KDebug::KDBG3) << (commit ? "Got onOCICommit" : "Got onOCIRollback") << query.resolvedStmt;
}

void ReqbarOciHandler::onOCICommit(PHPFunction* function)
{
    if (isCollecting())
        endTransaction(function, true);
}

void ReqbarOciHandler::onOCIRollback(PHPFunction* function)
{
    if (isCollecting())
        endTransaction(function, false);
}

QString ReqbarOciHandler::getErrorMsg(KReqbar::SqlQuery&, const DbConnectionPtr& connection,
                                      const StatementPtr& statement, PHPFunction*)
{
    const kval* subject = statement && statement->theKval ? statement->theKval.data()
        : connection && connection->theKval                ? connection->theKval.data()
                                                            : nullptr;
    if (!subject)
        return QString();
    kval arg, result;
    kovo_val_copy(&arg, subject);
    QString text;
    if (reqbarCallPhpFunction("oci_error", 1, &arg, KOVO_IS_ARRAY, &result)) {
        if (KV_IS_ARRAY(&result)) {
            const kval* message = kovo_hash_str_find(KV_ARR(&result), "message", 7);
            if (message && KV_IS_STRING(message))
                text = KVAL_TO_QSTRING(message);
        }
        kovo_val_release(&result);
    }
    kovo_val_release(&arg);
    return text;
}

int ReqbarOciHandler::getAffectedRows(KReqbar::SqlQuery& query, const DbConnectionPtr&, const StatementPtr& statement,
                                      PHPFunction*)
{
    if (query.resolvedStmt.startsWith(QLatin1String("select"), Qt::CaseInsensitive))
        return -1;
    if (!statement || !statement->theKval)
        return -1;
    return callPhpForCount("oci_num_rows", statement->theKval.data(), 0);
}
