#include "ReqbarSqliteHandler.h"

#include "KEventHooks.h"
#include "KException.h"
#include "KvalArray.h"
#include "PHPFunction.h"
#include "ReqbarValueHelpers.h"
#include "kovo_engine.h"
#include "stringfy.h"

const QString ReqbarSqliteHandler::stringfyPhpFuncTemplate = QStringLiteral("%1(%2)");

namespace {

kval* thisObject(PHPFunction* function)
{
    kval* self = function->getThisPtr();
    return self && KV_IS_OBJECT(self) ? self : nullptr;
}

// The gate of every callback: SQL collected, the store collecting, and the
// method the extension's own (a PHP-defined method of that name has a line).
bool gate(PHPFunction* function)
{
    return ReqbarSqlHandler::isCollecting() && function->getLine() == 0;
}

bool returnedTrue(PHPFunction* function)
{
    const kval* rv = function->getReturnValue();
    return rv && KV_TYPE(rv) == KOVO_IS_TRUE;
}

bool returnedObject(PHPFunction* function)
{
    const kval* rv = function->getReturnValue();
    return rv && KV_IS_OBJECT(rv);
}

// A method of the connection object called without arguments, the hooks off
// so the monitor's own call is never recorded. False unless it gave `expected`.
bool callMethod(const kval* object, const char* name, int expected, kval* result)
{
    if (!object || !KV_IS_OBJECT(object))
        return false;
    kval* self = const_cast<kval*>(object);
    const bool enabled = KEventHooks::getInstance()->isEnabled();
    KEventHooks::setEnabled(false);
    KVAL_UNDEF(result);
    const bool called = kovo_call_method(self, nullptr, name, strlen(name), result, 0, nullptr) == KOVO_SUCCESS;
    KEventHooks::setEnabled(enabled);
    if (called && KV_TYPE(result) == expected)
        return true;
    if (!KV_IS_UNDEF(result))
        kovo_val_release(result);
    return false;
}

} // namespace

ReqbarSqliteHandler::ReqbarSqliteHandler(KDebug::StreamId log) : ReqbarSqlHandler(log)
{
    KEventHooks* hooks = KEventHooks::getInstance();
    typedef void (ReqbarSqliteHandler::*Member)(PHPFunction*);
    auto atExit = [&](const char* scope, const char* name, Member member) {
        hooks->addWatchFunction(scope, name, this, nullptr, kHookMember(member));
    };
    auto atEntry = [&](const char* scope, const char* name, Member member) {
        hooks->addWatchFunction(scope, name, this, kHookMember(member), nullptr);
    };
    atExit("SQLite3", "SQLite3", &ReqbarSqliteHandler::onSqliteCtor);
    atExit("SQLite3", "__construct", &ReqbarSqliteHandler::onSqliteCtor);
    atExit("SQLite3", "query", &ReqbarSqliteHandler::onSqliteQuery);
    atEntry("SQLite3", "createCollation", &ReqbarSqliteHandler::onSqliteCreateCollation);
    atEntry("SQLite3", "createAggregate", &ReqbarSqliteHandler::onSqliteCreateAggregate);
    atExit("SQLite3", "createFunction", &ReqbarSqliteHandler::onSqliteCreateFunction);
    atExit("SQLite3", "querySingle", &ReqbarSqliteHandler::onSqliteQuery);
    atExit("SQLite3", "exec", &ReqbarSqliteHandler::onSqliteQuery);
    atExit("SQLite3", "prepare", &ReqbarSqliteHandler::onSqlitePrepare);
    atExit("SQLite3Stmt", "execute", &ReqbarSqliteHandler::onSqliteStmtExecuteLeave);
    atExit("SQLite3Stmt", "bindParam", &ReqbarSqliteHandler::onSqliteStmtBindParam);
    atExit("SQLite3Stmt", "bindValue", &ReqbarSqliteHandler::onSqliteStmtBindValue);
    atExit("SQLite3Stmt", "reset", &ReqbarSqliteHandler::onSqliteStmtReset);
    atExit("SQLite3Stmt", "clear", &ReqbarSqliteHandler::onSqliteStmtClear);
    atExit("SQLite3Result", "fetchArray", &ReqbarSqliteHandler::onSqliteResultFetchArray);
    atExit("PDO", "createFunction", &ReqbarSqliteHandler::onSqliteCreateFunction);
    atEntry("PDO", "createAggregate", &ReqbarSqliteHandler::onSqliteCreateAggregate);
    atEntry("PDO", "createCollation", &ReqbarSqliteHandler::onSqliteCreateCollation);
}

ReqbarSqliteHandler::~ReqbarSqliteHandler() = default;

void ReqbarSqliteHandler::onSqliteCtor(PHPFunction* function)
{
    if (!gate(function) || function->getArgumentsCount() == 0)
        return;
    KvalArray args(function);
    const kval* name = args.value(0);
    kval* self = thisObject(function);
    if (name && KV_IS_STRING(name) && self)
        createNewDatabaseConnection(KVAL_TO_QSTRING(name), self, DbMonitoredObject::TYPE_SQLITE);
}

void ReqbarSqliteHandler::onSqliteQuery(PHPFunction* function)
{
    if (!gate(function) || function->getArgumentsCount() == 0)
        return;
    KvalArray args(function);
    const kval* sql = args.value(0);
    if (sql && KV_IS_STRING(sql))
        executeQuery(function->getThisPtr(), sql, function);
}

void ReqbarSqliteHandler::mapResult(PHPFunction* function, int queryId)
{
    if (queryId >= 0 && returnedObject(function))
        _queriesByResults.insert(keyOf(function->getReturnValue()), queryId);
}

int ReqbarSqliteHandler::executeQuery(const kval* connection, const kval* sql, PHPFunction* function)
{
    const int id = ReqbarSqlHandler::executeQuery(connection, sql, function);
    mapResult(function, id);
    return id;
}

void ReqbarSqliteHandler::onSqlitePrepare(PHPFunction* function)
{
    if (!gate(function))
        return;
    KvalArray args(function);
    const kval* sql = args.value(0);
    if (!sql || !KV_IS_STRING(sql))
        return;
    if (returnedObject(function)) {
        prepareStatement(function->getReturnValue(), sql, function->getThisPtr());
        return;
    }
    KReqbar::SqlQuery query;
    query.resolvedStmt = KVAL_TO_QSTRING(sql);
    DbConnectionPtr connection = GET_DB_BY_OBJ(function->getThisPtr());
    if (!connection) {
        KLOG(_log, KDebug::KERROR) << "Cannot find db object for 'sqlite3::prepare'";
        return;
    }
    finishQuery(query, connection, StatementPtr(), function, false);
    KReqbar::instance()->addRequestSqlQuery(query);
}

int ReqbarSqliteHandler::executeStatement(const kval* connection, const kval* statement, PHPFunction* function)
{
    const int id = ReqbarSqlHandler::executeStatement(connection, statement, function, false);
    mapResult(function, id);
    return id;
}

void ReqbarSqliteHandler::onSqliteStmtExecuteLeave(PHPFunction* function)
{
    if (!gate(function) || !returnedObject(function))
        return;
    executeStatement(nullptr, function->getThisPtr(), function);
}

void ReqbarSqliteHandler::onSqliteStmtBindParam(PHPFunction* function)
{
    if (!gate(function) || !returnedTrue(function) || !thisObject(function) || function->getArgumentsCount() < 2)
        return;
    KvalArray args(function);
    bindStatmentParam(function->getThisPtr(), args.value(0), args.value(1), function);
}

void ReqbarSqliteHandler::onSqliteStmtBindValue(PHPFunction* function)
{
    if (!gate(function) || !returnedTrue(function) || !thisObject(function) || function->getArgumentsCount() < 2)
        return;
    KvalArray args(function);
    bindStatmentValue(function->getThisPtr(), args.value(0), args.value(1), function);
}

void ReqbarSqliteHandler::onSqliteStmtReset(PHPFunction* function)
{
    if (!gate(function) || !returnedTrue(function) || !thisObject(function))
        return;
    resetStatement(function->getThisPtr(), true, false);
}

void ReqbarSqliteHandler::onSqliteStmtClear(PHPFunction* function)
{
    if (!gate(function) || !returnedTrue(function) || !thisObject(function))
        return;
    if (StatementPtr statement = GET_STATEMENT_BY_OBJ(function->getThisPtr()))
        clearBoundParams(statement);
    else
        KLOG(_log, KDebug::KERROR) << "Cannot find db object for 'sqlite3Stmt::clear'";
}

qint64 ReqbarSqliteHandler::getQueryIdByResultId(qint64 key) const
{
    return _queriesByResults.value(key, -1);
}

void ReqbarSqliteHandler::onSqliteResultFetchArray(PHPFunction* function)
{
    if (!gate(function) || !thisObject(function))
        return;
    const kval* row = function->getReturnValue();
    if (!row || !KV_IS_ARRAY(row))
        return;
    const qint64 id = getQueryIdByResultId(keyOf(function->getThisPtr()));
    if (id < 0)
        return;
    KReqbar* store = KReqbar::instance();
    KReqbar::SqlQuery query = store->getRequestSqlQuery(int(id));
    query.rowsAffected = query.rowsAffected == -1 ? 1 : query.rowsAffected + 1;
    store->replaceRequestSqlQuery(int(id), query);
}

void ReqbarSqliteHandler::onSqliteCreateFunction(PHPFunction* function)
{
    static const QVector<uint16_t> types{KOVO_IS_STRING, KOVO_IS_CALLABLE, KOVO_IS_LONG};
    stringfyPhpFunc(function, 2, types);
}

void ReqbarSqliteHandler::onSqliteCreateAggregate(PHPFunction* function)
{
    static const QVector<uint16_t> types{KOVO_IS_STRING, KOVO_IS_CALLABLE, KOVO_IS_CALLABLE, KOVO_IS_LONG};
    stringfyPhpFunc(function, 3, types);
}

void ReqbarSqliteHandler::onSqliteCreateCollation(PHPFunction* function)
{
    static const QVector<uint16_t> types{KOVO_IS_STRING, KOVO_IS_CALLABLE, KOVO_IS_CALLABLE};
    stringfyPhpFunc(function, 2, types);
}

void ReqbarSqliteHandler::stringfyPhpFunc(PHPFunction* function, int mandatory, const QVector<uint16_t>& expectedTypes)
{
    const QString name = stringfy::stringfyPhpFuncName(function);
    if (!gate(function) || !thisObject(function))
        return;
    KvalArray args(function);
    const int total = expectedTypes.size();
    const int given = args.size();
    if (mandatory > total || mandatory > given || given > total)
        return;
    static const QString delim = QStringLiteral(",");
    try {
        QStringList rendered;
        for (int i = 0; i < given; ++i)
            rendered << stringfy::stringfyKval(args.value(i), expectedTypes.at(i));
        KReqbar::SqlQuery query;
        query.resolvedStmt = stringfyPhpFuncTemplate.arg(name, rendered.join(delim));
        DbConnectionPtr connection = GET_DB_BY_OBJ(function->getThisPtr());
        if (!connection) {
            KLOG(_log, KDebug::KERROR) << "Cannot find db object for " + name;
            return;
        }
        finishQuery(query, connection, StatementPtr(), function, false);
        query.rowsAffected = -1;
        KReqbar::instance()->addRequestSqlQuery(query);
    } catch (const KException& e) {
        KLOG(_log, KDebug::KDBG3) << "Failed to stringfy Php Func: (func=" + name + ") " + QString::fromLatin1(e.what());
    }
}

QString ReqbarSqliteHandler::getLastSqliteError(const kval* connection)
{
    kval result;
    if (!callMethod(connection, "lastErrorMsg", KOVO_IS_STRING, &result))
        return QString();
    const QString text = KVAL_TO_QSTRING(&result);
    kovo_val_release(&result);
    return text;
}

QString ReqbarSqliteHandler::getErrorMsg(KReqbar::SqlQuery&, const DbConnectionPtr& connection, const StatementPtr&,
                                         PHPFunction*)
{
    return connection && connection->theKval ? getLastSqliteError(connection->theKval.data()) : QString();
}

int ReqbarSqliteHandler::getAffectedRows(KReqbar::SqlQuery& query, const DbConnectionPtr& connection,
                                         const StatementPtr&, PHPFunction*)
{
    if (!connection || !connection->theKval)
        return 0;
    if (query.resolvedStmt.startsWith(QLatin1String("SELECT"), Qt::CaseInsensitive))
        return -1;
    kval result;
    if (!callMethod(connection->theKval.data(), "changes", KOVO_IS_LONG, &result))
        return -1;
    return int(qint32(quint32(quint64(KV_LVAL(&result)))));
}

void ReqbarSqliteHandler::reset(bool all)
{
    if (all)
        _queriesByResults.clear();
    ReqbarSqlHandler::reset(all);
}
