#include "ReqbarPdoHandler.h"

#include "KEventHooks.h"
#include "KvalArray.h"
#include "KvalContainer.h"
#include "PHPFunction.h"
#include "PrivacyHandler.h"
#include "ReqbarValueHelpers.h"
#include "StatisticsGlobals.h"
#include "kovo_engine.h"
#include "kovo_request.h"

#include <QtCore/QRegularExpression>

namespace {

// The object a method ran on; null when the record holds none.
kval* thisObject(PHPFunction* function)
{
    kval* self = function->getThisPtr();
    return self && KV_IS_OBJECT(self) ? self : nullptr;
}

bool isNative(PHPFunction* function)
{
    return function->getLine() == 0;
}

const char* const TransactionNames[3][3] = {
    {"ReqbarPdoHandler::onPdoBegin: null this found", "Cannot find db object for 'beginTransaction'", ""},
    {"ReqbarPdoHandler::onPdoCommit: null this found", "Cannot find db object for 'commit'", "Got PDO::commit:"},
    {"ReqbarPdoHandler::onPdoRollback: null this found", "Cannot find db object for 'rollback'", "Got PDO::rollback:"},
};

} // namespace

ReqbarPdoHandler::ReqbarPdoHandler(KDebug::StreamId log) : ReqbarSqlHandler(log)
{
    KEventHooks* hooks = KEventHooks::getInstance();
    auto watch = [&](const char* scope, const char* name, KPhpFunctionMember enter, KPhpFunctionMember leave) {
        hooks->addWatchFunction(scope, name, this, enter, leave);
    };
    watch("PDO", "beginTransaction", nullptr, kHookMember(&ReqbarPdoHandler::onPdoBeginTransaction));
    watch("PDO", "commit", nullptr, kHookMember(&ReqbarPdoHandler::onPdoCommit));
    watch("PDO", "rollBack", nullptr, kHookMember(&ReqbarPdoHandler::onPdoRollback));
    watch("PDO", "__construct", nullptr, kHookMember(&ReqbarPdoHandler::onPdoCtor));
    watch("PDO", "prepare", nullptr, kHookMember(&ReqbarPdoHandler::onPdoPrepare));
    watch("PDO", "query", nullptr, kHookMember(&ReqbarPdoHandler::onPdoQuery));
    watch("PDO", "exec", nullptr, kHookMember(&ReqbarPdoHandler::onPdoExec));
    watch("PDOStatement", "bindValue", nullptr, kHookMember(&ReqbarPdoHandler::onPdoStatementBindValue));
    watch("PDOStatement", "PDOStatement", nullptr, kHookMember(&ReqbarPdoHandler::onPdoStatementCtor));
    watch("PDOStatement", "__construct", nullptr, kHookMember(&ReqbarPdoHandler::onPdoStatementCtor));
    watch("PDOStatement", "bindParam", nullptr, kHookMember(&ReqbarPdoHandler::onPdoStatementBindParam));
    watch("PDOStatement", "execute", kHookMember(&ReqbarPdoHandler::onPdoStatementExecuteEnter),
          kHookMember(&ReqbarPdoHandler::onPdoStatementExecuteExit));
}

ReqbarPdoHandler::~ReqbarPdoHandler() = default;

QString ReqbarPdoHandler::maskedDsn(const QString& dsn)
{
    static const QRegularExpression password(QStringLiteral("(password\\s*=)[^;]*"),
                                             QRegularExpression::CaseInsensitiveOption);
    QString masked = dsn;
    masked.replace(password, QStringLiteral("\\1******"));
    return masked;
}

void ReqbarPdoHandler::onPdoCtor(PHPFunction* function)
{
    if (!isCollecting())
        return;
    kval* self = thisObject(function);
    if (!self) {
        KLOG(_log, KDebug::KDBG3) << "ReqbarPdoHandler::onPdoCtor: null this found";
        return;
    }
    const uint32_t count = function->getArgumentsCount();
    if (count == 0) {
        KLOG(_log, KDebug::KDBG1) << "ReqbarPdoHandler::onPdoCtor:" << 0 << "args received";
        return;
    }
    KvalArray args(1);
    const kval* dsn = function->getArgumentAt(0, args.at(0));
    if (!dsn || !KV_IS_STRING(dsn))
        return;
    const QString text = KVAL_TO_QSTRING(dsn);
    const QString name = maskedDsn(text);
    // The DSN may carry the password: only its masked form is ever logged.
    KLOG(_log, KDebug::KDBG3) << "new PDO connection" << keyOf(self) << "for" << name;
    createNewDatabaseConnection(name, self,
                                text.startsWith(QLatin1String("sqlite")) ? DbMonitoredObject::TYPE_PDO_SQLITE
                                                                         : DbMonitoredObject::TYPE_PDO);
}

void ReqbarPdoHandler::onPdoPrepare(PHPFunction* function)
{
    KLOG(STATS_LOG, KDebug::KDBG3) << "ReqbarPdoHandler::onPdoPrepare";
    if (!isCollecting())
        return;
    kval* self = thisObject(function);
    KvalArray args(1);
    const kval* sql = function->getArgumentAt(0, args.at(0));
    const kval* result = function->getReturnValue();
    if (!self || !sql || !KV_IS_STRING(sql) || !result || !KV_IS_OBJECT(result))
        return;
    KLOG(STATS_LOG, KDebug::KDBG3) << "Prepared" << KVAL_TO_QSTRING(sql);
    prepareStatement(result, sql, self);
}

void ReqbarPdoHandler::onPdoStatementCtor(PHPFunction* function)
{
    if (!isCollecting() || !isNative(function))
        return;
    if (kval* self = thisObject(function))
        createStatement(self, nullptr);
}

void ReqbarPdoHandler::onPdoQuery(PHPFunction* function)
{
    onQueryOrExec(function, false);
}

void ReqbarPdoHandler::onPdoExec(PHPFunction* function)
{
    onQueryOrExec(function, true);
}

void ReqbarPdoHandler::onQueryOrExec(PHPFunction* function, bool exec)
{
    KLOG(STATS_LOG, KDebug::KDBG3) << (exec ? "ReqbarPdoHandler::onPdoExec" : "ReqbarPdoHandler::onPdoQuery");
    if (!isCollecting() || !isNative(function))
        return;
    kval* self = thisObject(function);
    if (!self) {
        KLOG(_log, KDebug::KDBG3) << (exec ? "ReqbarPdoHandler::onPdoExec: null this found"
                                           : "ReqbarPdoHandler::onPdoQuery: null this found");
        return;
    }
    DbConnectionPtr connection = GET_DB_BY_OBJ(self);
    if (!connection) {
        KLOG(_log, KDebug::KERROR) << (exec ? "onPdoQuery::Cannot find db object for 'exec'"
                                            : "onPdoQuery::Cannot find db object for 'query'");
        return;
    }
    if (function->getArgumentsCount() == 0)
        return;
    KvalArray args(1);
    const kval* sql = function->getArgumentAt(0, args.at(0));
    KReqbar::SqlQuery query;
    query.resolvedStmt = KVAL_TO_QSTRING(sql);
    const kval* result = function->getReturnValue();
    if (exec) {
        if (result && KV_IS_LONG(result))
            query.rowsAffected = int(qint32(quint32(quint64(KV_LVAL(result)))));
        KLOG(_log, KDebug::KDBG3) << "Got PDO::exec:" << query.resolvedStmt;
        finishQuery(query, connection, StatementPtr(), function, false);
        KReqbar::instance()->addRequestSqlQuery(query);
        return;
    }
    StatementPtr statement(new DbMonitoredPreparedStmt);
    statement->creatingObject = keyOf(self);
    if (result && KV_IS_OBJECT(result)) {
        statement->query = statement->resolvedQuery = query.resolvedStmt;
        statement->obj = keyOf(result);
        statement->theKval = KvalContainer::keep(result);
        _monitoredDbStatements.insert(statement->obj, statement);
    } else if (!result || (KV_TYPE(result) != KOVO_IS_FALSE && KV_TYPE(result) != KOVO_IS_TRUE)) {
        return;
    }
    finishQuery(query, connection, statement, function, false);
    KReqbar::instance()->addRequestSqlQuery(query);
    statement->theKval.reset();
    KLOG(_log, KDebug::KDBG3) << "Got PDO::query:" << query.resolvedStmt;
}

void ReqbarPdoHandler::onTransaction(PHPFunction* function, int kind)
{
    if (!isCollecting() || !isNative(function))
        return;
    kval* self = thisObject(function);
    if (!self) {
        KLOG(_log, KDebug::KDBG3) << TransactionNames[kind][0];
        return;
    }
    DbConnectionPtr connection = GET_DB_BY_OBJ(self);
    if (!connection) {
        KLOG(_log, KDebug::KERROR) << TransactionNames[kind][1];
        return;
    }
    KReqbar::SqlQuery query;
    if (kind == 0) {
        doBeginTransaction(connection, query);
        finishQuery(query, connection, StatementPtr(), function, false);
        KReqbar::instance()->addRequestSqlQuery(query);
        return;
    }
    query.resolvedStmt = kind == 1 ? commitTransactionStr : rollbackTransactionStr;
    if (kind == 1)
        query.rowsAffected = -1;
    finishQuery(query, connection, StatementPtr(), function, false);
    KReqbar::instance()->addRequestSqlQuery(query);
    KLOG(_log, KDebug::KDBG3) << TransactionNames[kind][2] << query.resolvedStmt;
    endTransaction(connection->obj);
}

void ReqbarPdoHandler::onPdoBeginTransaction(PHPFunction* function)
{
    onTransaction(function, 0);
}

void ReqbarPdoHandler::onPdoCommit(PHPFunction* function)
{
    onTransaction(function, 1);
}

void ReqbarPdoHandler::onPdoRollback(PHPFunction* function)
{
    onTransaction(function, 2);
}

void ReqbarPdoHandler::onPdoStatementBindValue(PHPFunction* function)
{
    if (!isCollecting())
        return;
    const kval* result = function->getReturnValue();
    if (!result || KV_TYPE(result) != KOVO_IS_TRUE)
        return;
    kval* self = thisObject(function);
    if (!self) {
        KLOG(_log, KDebug::KDBG3) << "ReqbarPdoHandler::onPdoBindValueCtor: null this found";
        return;
    }
    const uint32_t count = function->getArgumentsCount();
    if (count < 2) {
        KLOG(_log, KDebug::KDBG1) << "ReqbarPdoHandler::onPdoStatementBindValue:" << qint64(count) << "args received";
        return;
    }
    StatementPtr statement = GET_STATEMENT_BY_OBJ(self);
    if (!statement) {
        KLOG(_log, KDebug::KERROR) << "Cannot find statement for object in 'bindValue'";
        return;
    }
    DbConnectionPtr connection = GET_DB_BY_OBJ_ID(statement->creatingObject);
    if (!connection) {
        KLOG(_log, KDebug::KERROR) << "Cannot find DB object for statement" << statement->query << "in 'bindValue'";
        return;
    }
    KvalArray args(2);
    const kval* key = function->getArgumentAt(0, args.at(0));
    const kval* value = function->getArgumentAt(1, args.at(1));
    const kval* k = key ? kovo_val_deref(const_cast<kval*>(key)) : nullptr;
    DbMonitoredPreparedStmt::BoundValue_t bound = makeBoundValue(k, value, false);
    // Values are logged as the toolbar shows them: masked by name and by pattern.
    const QString shown = loggableValue(bound);
    if (k && KV_IS_STRING(k)) {
        statement->boundedValues.append(bound);
        KLOG(_log, KDebug::KDBG3) << connection->name << ":" << "Binding" << bound.key.toString() << "with" << shown;
    } else if (k && KV_IS_LONG(k)) {
        const int position = int(qint32(quint32(quint64(KV_LVAL(k)))));
        bound.key = position;
        // A position bound again replaces its own value only; the order is
        // settled at substitution, so binding 2 before 1 loses nothing.
        QList<DbMonitoredPreparedStmt::BoundValue_t>& list = statement->boundedValues;
        bool replaced = false;
        for (DbMonitoredPreparedStmt::BoundValue_t& held : list) {
            if (held.key.userType() == QMetaType::Int && held.key.toInt() == position) {
                KLOG(_log, KDebug::KDBG1) << "Replacing bound value at index" << qint64(position);
                held = bound;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            list.append(bound);
        KLOG(_log, KDebug::KDBG3) << connection->name << ":" << "Binding" << qint64(position) << "with" << shown;
    } else {
        KLOG(_log, KDebug::KDBG3) << connection->name << ":" << "Binding"
                                  << QString::number(k ? kovo_val_get_double(k) : 0.0) << "with" << shown;
        KLOG(_log, KDebug::KDBG3) << connection->name << ":" << "Unknown type for bind value key -"
                                  << qint64(k ? KV_TYPE(k) : 0);
        bound.key = QVariant();
        statement->boundedValues.append(bound);
    }
}

void ReqbarPdoHandler::onPdoStatementBindParam(PHPFunction* function)
{
    if (!isCollecting())
        return;
    kval* self = thisObject(function);
    if (!self) {
        KLOG(_log, KDebug::KDBG3) << "ReqbarPdoHandler::onPdoBindParam: null this found";
        return;
    }
    const kval* result = function->getReturnValue();
    if (!result || KV_TYPE(result) != KOVO_IS_TRUE)
        return;
    StatementPtr statement = GET_STATEMENT_BY_OBJ(self);
    if (!statement || !GET_DB_BY_OBJ_ID(statement->creatingObject)) {
        KLOG(_log, KDebug::KERROR) << "Cannot find statement or its DB object in 'bindParam'";
        return;
    }
    KvalArray args(2);
    const kval* key = function->getArgumentAt(0, args.at(0));
    const kval* value = function->getArgumentAt(1, args.at(1));
    bindStatmentParam(self, key, value, function);
}

void ReqbarPdoHandler::onPdoStatementExecuteEnter(PHPFunction* function)
{
    if (!isCollecting() || !isNative(function))
        return;
    kval* self = thisObject(function);
    if (!self) {
        KLOG(_log, KDebug::KDBG3) << "ReqbarPdoHandler::onPdoExecuteEnter: null this found";
        return;
    }
    StatementPtr statement = GET_STATEMENT_BY_OBJ(self);
    if (!statement) {
        KLOG(_log, KDebug::KERROR) << "Cannot find statement for object in 'pdo::executeenter' at"
                                   << kovo_get_current_request_url();
        return;
    }
    if (function->getArgumentsCount() > 0) {
        KLOG(_log, KDebug::KDBG3) << "binding params from PDO::execute";
        KvalArray args(1);
        bindParamsFromKvalArray(statement, function->getArgumentAt(0, args.at(0)));
    }
}

void ReqbarPdoHandler::onPdoStatementExecuteExit(PHPFunction* function)
{
    if (!isCollecting() || !isNative(function))
        return;
    kval* self = thisObject(function);
    if (!self) {
        KLOG(_log, KDebug::KDBG3) << "ReqbarPdoHandler::onEXecuteExit: null this found";
        return;
    }
    executeStatement(static_cast<const kval*>(nullptr), self, function, true);
}

QString ReqbarPdoHandler::getPdoErrorIfNullOrFalse(const kval* result, kval* object, QUERY_TYPE /*type*/)
{
    if (result && KV_TYPE(result) != KOVO_IS_FALSE)
        return QString();
    KReqbar* store = KReqbar::instance();
    const bool collecting = store->isCollectionEnabled();
    if (collecting)
        store->setCollectionEnabled(false, false);
    QString text;
    kval info;
    KVAL_UNDEF(&info);
    if (kovo_call_method(object, nullptr, "errorInfo", 9, &info, 0, nullptr) == KOVO_SUCCESS && KV_IS_ARRAY(&info)) {
        const kval* message = kovo_hash_index_find(KV_ARR(&info), 2);
        if (message && KV_IS_STRING(message))
            text = KVAL_TO_QSTRING(message);
    }
    if (!KV_IS_UNDEF(&info))
        kovo_val_release(&info);
    if (collecting)
        store->setCollectionEnabled(true, false);
    return text;
}

QString ReqbarPdoHandler::getErrorMsg(KReqbar::SqlQuery&, const DbConnectionPtr& connection,
                                      const StatementPtr& statement, PHPFunction* function)
{
    QString text;
    if (statement && statement->theKval)
        text = getPdoErrorIfNullOrFalse(nullptr, statement->theKval.data(), STATEMENT);
    else if (connection && connection->theKval)
        text = getPdoErrorIfNullOrFalse(nullptr, connection->theKval.data(), PDO);
    if (text.isEmpty() && function && function->getException()) {
        kval rv;
        kval* exception = function->getException();
        const kval* message =
            kovo_read_property(KV_OBJCE(exception), exception, "message", 7, 1, &rv);
        text = KVAL_TO_QSTRING(message);
    }
    return text;
}

int ReqbarPdoHandler::getAffectedRows(KReqbar::SqlQuery&, const DbConnectionPtr&, const StatementPtr& statement,
                                      PHPFunction*)
{
    if (!statement || !statement->theKval)
        return -1;
    kval* object = statement->theKval.data();
    if (!KV_IS_OBJECT(object))
        return -1;
    KEventHooks* hooks = KEventHooks::getInstance();
    const bool enabled = hooks->isEnabled();
    KEventHooks::setEnabled(false);
    KLOG(STATS_LOG, KDebug::KDBG3) << "getAffectedRows for" << statement->query;
    int rows = -1;
    kval count;
    KVAL_UNDEF(&count);
    // PDO's own rowCount, not an override of a user class.
    if (kovo_call_method(object, kovo_root_class(KV_OBJCE(object)), "rowcount", 8, &count, 0, nullptr) == KOVO_SUCCESS
        && KV_IS_LONG(&count))
        rows = int(KV_LVAL(&count));
    if (!KV_IS_UNDEF(&count))
        kovo_val_release(&count);
    KEventHooks::setEnabled(enabled);
    return rows;
}
