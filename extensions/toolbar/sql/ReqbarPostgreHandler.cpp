#include "ReqbarPostgreHandler.h"

#include "KEventHooks.h"
#include "KvalArray.h"
#include "PHPFunction.h"
#include "PrivacyHandler.h"
#include "ReqbarValueHelpers.h"
#include "kovo_engine.h"
#include "kovo_request.h"

#include <QtCore/QRegularExpression>

namespace {

bool isTrue(const kval* v)
{
    return v && KV_TYPE(v) == KOVO_IS_TRUE;
}

bool isArray(const kval* v)
{
    return v && KV_IS_ARRAY(kovo_val_deref(const_cast<kval*>(v)));
}

bool calledAs(PHPFunction* function, const char* name)
{
    const char* called = function->getName();
    return called && qstrcmp(called, name) == 0;
}

// One column of a built statement: its key and its value as the toolbar may
// show it (the mask text for a secret column name or a value that matches a
// masking pattern, as bound values are shown).
struct Column {
    QString key;
    QVariant value;
    bool masked = false;
};

// The columns of a convenience function's array, in its order; false at an integer key.
bool readColumns(const kval* array, QList<Column>& out)
{
    const kval* values = kovo_val_deref(const_cast<kval*>(array));
    PrivacyHandler* privacy = PrivacyHandler::instance();
    kovo_ulong index;
    kovo_string* name;
    kval* value;
    bool ok = true;
    KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(values), index, name, value) {
        (void)index;
        if (!name) {
            ok = false;
            break;
        }
        Column column;
        column.key = QString::fromUtf8(KSTR_VAL(name), int(KSTR_LEN(name)));
        column.value = ReqbarSqlHandler::kvalToBoundQVariant(value);
        int position = 0, length = 0;
        column.masked = privacy->shouldMask(column.key)
            || privacy->shouldMaskValue(ReqbarSqlHandler::qvariantToPresentableQString(column.value), position, length);
        out << column;
    }
    KOVO_HASH_FOREACH_END();
    return ok;
}

QString maskText()
{
    return QString::fromLatin1(PrivacyHandler::instance()->getMaskString());
}

// "key = value" pairs: text values in single quotes, others in their plain form.
QString pairs(const QList<Column>& columns, const char* lead, const char* joint)
{
    if (columns.isEmpty())
        return QString();
    QStringList out;
    for (const Column& c : columns) {
        QString value;
        if (c.masked)
            value = maskText();
        else if (c.value.userType() == QMetaType::QString)
            value = QStringLiteral("'%1'").arg(c.value.toString());
        else
            value = c.value.toString();
        out << c.key + QStringLiteral(" = ") + value;
    }
    return QLatin1String(lead) + out.join(QLatin1String(joint));
}

} // namespace

struct ReqbarPostgreHandler::Call {
    const kval* connection = nullptr;
    qint64 key = 0;
    DbConnectionPtr db;
    const kval* first = nullptr;
    const kval* second = nullptr;
};

ReqbarPostgreHandler::ReqbarPostgreHandler(KDebug::StreamId log) : ReqbarSqlHandler(log)
{
    KEventHooks* hooks = KEventHooks::getInstance();
    typedef void (ReqbarPostgreHandler::*Member)(PHPFunction*);
    auto atExit = [&](const char* name, Member member) {
        hooks->addWatchFunction(QByteArray(), name, this, nullptr, kHookMember(member));
    };
    atExit("pg_connect", &ReqbarPostgreHandler::onPosgreConnect);
    atExit("pg_pconnect", &ReqbarPostgreHandler::onPosgreConnect);
    atExit("pg_query", &ReqbarPostgreHandler::onPosgreQuery);
    atExit("pg_send_query", &ReqbarPostgreHandler::onPosgreQuery);
    atExit("pg_query_params", &ReqbarPostgreHandler::onPosgreQueryParams);
    atExit("pg_send_query_params", &ReqbarPostgreHandler::onPosgreQueryParams);
    atExit("pg_prepare", &ReqbarPostgreHandler::onPosgrePrepare);
    atExit("pg_send_prepare", &ReqbarPostgreHandler::onPosgrePrepare);
    atExit("pg_execute", &ReqbarPostgreHandler::onPosgreExecute);
    atExit("pg_send_execute", &ReqbarPostgreHandler::onPosgreExecute);
    atExit("pg_insert", &ReqbarPostgreHandler::onPosgreInsert);
    atExit("pg_select", &ReqbarPostgreHandler::onPosgreSelect);
    atExit("pg_delete", &ReqbarPostgreHandler::onPosgreDelete);
    atExit("pg_update", &ReqbarPostgreHandler::onPosgreUpdate);
    atExit("pg_get_result", &ReqbarPostgreHandler::onPosgreGetResult);
}

ReqbarPostgreHandler::~ReqbarPostgreHandler() = default;

QString ReqbarPostgreHandler::maskedConnectionName(const QString& connectionString)
{
    static const QRegularExpression password(QStringLiteral("(\\bpassword\\s*=\\s*)('(?:[^'\\\\]|\\\\.)*'|\\S*)"),
                                             QRegularExpression::CaseInsensitiveOption);
    QString masked = connectionString;
    masked.replace(password, QStringLiteral("\\1******"));
    return masked;
}

bool ReqbarPostgreHandler::readCall(int argumentsWithout, const char* what, KvalArray& args, Call& call)
{
    const int count = args.size();
    if (count < argumentsWithout)
        return false;
    int first = 0;
    if (count > argumentsWithout) {
        call.connection = args.value(0);
        if (!isResource(call.connection))
            return false;
        call.db = GET_DB_BY_OBJ(call.connection);
        if (!call.db) {
            KLOG(_log, KDebug::KERROR) << QStringLiteral("Cannot find db object for '%1'").arg(QLatin1String(what));
            return false;
        }
        call.key = keyOf(call.connection);
        first = 1;
    }
    call.first = args.value(first);
    call.second = args.value(first + 1);
    return true;
}

void ReqbarPostgreHandler::onPosgreConnect(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (args.size() == 0) {
        KLOG(_log, KDebug::KDBG1) << "ReqbarPostgreHandler::onPosgreConnect:" << 0 << "args received";
        return;
    }
    const kval* connectionString = args.value(0);
    const kval* result = function->getReturnValue();
    if (!isString(connectionString) || !isResource(result))
        return;
    const QString name = maskedConnectionName(KVAL_TO_QSTRING(connectionString));
    KLOG(_log, KDebug::KDBG3) << "new Postgre connection" << keyOf(result) << "for" << name;
    createNewDatabaseConnection(name, result, DbMonitoredObject::TYPE_POSTGRE);
}

void ReqbarPostgreHandler::recordPieces(qint64 connectionKey, const DbConnectionPtr& connection, const QString& text,
                                        PHPFunction* function, bool pending, const char* logText)
{
    const QStringList pieces = text.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString& piece : pieces) {
        KReqbar::SqlQuery query;
        query.resolvedStmt = piece;
        finishQuery(connectionKey, connection, query, function);
        if (pending)
            addAsynchQuery(connectionKey, query);
        else
            KReqbar::instance()->addRequestSqlQuery(query);
        KLOG(_log, KDebug::KDBG3) << logText << piece;
    }
}

void ReqbarPostgreHandler::onPosgreQuery(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    Call call;
    if (!readCall(1, "pg_query", args, call) || !isString(call.first))
        return;
    recordPieces(call.key, call.db, KVAL_TO_QSTRING(call.first), function, calledAs(function, "pg_send_query"),
                 "Got ReqbarPostgreHandler::onPosgreQuery:");
}

void ReqbarPostgreHandler::onPosgreQueryParams(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    Call call;
    if (!readCall(2, "pg_query_params", args, call) || !isString(call.first) || !isArray(call.second))
        return;
    const bool send = calledAs(function, "pg_send_query_params");
    const kval* result = function->getReturnValue();
    if (send ? !isTrue(result) : !isResource(result))
        return;
    StatementPtr statement(new PostgreMonitoredPreparedStmt);
    statement->query = KVAL_TO_QSTRING(call.first);
    bindParamsFromKvalArray(statement, call.second);
    replaceBoundValues(statement);
    KReqbar::SqlQuery query;
    query.resolvedStmt = statement->resolvedQuery;
    finishQuery(call.key, call.db, query, function);
    if (send)
        addAsynchQuery(call.key, query);
    else
        KReqbar::instance()->addRequestSqlQuery(query);
    KLOG(_log, KDebug::KDBG3) << "Got ReqbarPostgreHandler::onPosgreQueryParams:" << query.resolvedStmt;
}

void ReqbarPostgreHandler::onPosgrePrepare(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    Call call;
    if (!readCall(2, "pg_prepare", args, call) || !isString(call.first) || !isString(call.second))
        return;
    const kval* result = function->getReturnValue();
    const bool prepared = calledAs(function, "pg_send_prepare") ? isTrue(result) : isResource(result);
    const QString text = KVAL_TO_QSTRING(call.second);
    if (prepared) {
        StatementPtr statement(new PostgreMonitoredPreparedStmt);
        statement->query = text;
        statement->uniqueName = KVAL_TO_QSTRING(call.first);
        _stmts.insert(statement->uniqueName, statement);
        return;
    }
    KReqbar::SqlQuery query;
    query.resolvedStmt = text;
    finishQuery(call.key, call.db, query, function);
    KReqbar::instance()->addRequestSqlQuery(query);
}

void ReqbarPostgreHandler::onPosgreExecute(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    Call call;
    if (!readCall(2, "pg_execute", args, call) || !isString(call.first) || !isArray(call.second))
        return;
    const QString name = KVAL_TO_QSTRING(call.first);
    StatementPtr statement = _stmts.value(name);
    if (!statement) {
        KLOG(_log, KDebug::KDBG1) << "Cannot find statement object" << name << "for 'pg_execute' at"
                                  << kovo_get_current_request_url();
        return;
    }
    clearBoundParams(statement);
    bindParamsFromKvalArray(statement, call.second);
    replaceBoundValues(statement);
    recordPieces(call.key, call.db, statement->resolvedQuery, function, calledAs(function, "pg_send_execute"),
                 "Got ReqbarPostgreHandler::onPosgreExecute:");
}

void ReqbarPostgreHandler::recordBuilt(PHPFunction* function, const QString& text, bool isInsert)
{
    KReqbar::SqlQuery query;
    query.resolvedStmt = text;
    KvalArray args(function);
    // No connection record (so no transaction id), but the call's own
    // connection still publishes what it holds pending.
    finishQuery(keyOf(args.value(0)), DbConnectionPtr(), query, function);
    if (isInsert && query.status == KReqbar::SqlQuery::QUERY_SUCCESS)
        query.rowsAffected = 1;
    KReqbar::instance()->addRequestSqlQuery(query);
}

void ReqbarPostgreHandler::onPosgreInsert(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (args.size() < 3 || !isResource(args.value(0)) || !isString(args.value(1)) || !isArray(args.value(2)))
        return;
    QList<Column> columns;
    if (!readColumns(args.value(2), columns))
        return;
    QStringList keys, values;
    for (const Column& c : qAsConst(columns)) {
        keys << c.key;
        values << (c.masked ? maskText() : qvariantToPresentableQString(c.value));
    }
    // One pass over the template, so a "%2" inside a name or value stays as written.
    recordBuilt(function,
                QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                    .arg(KVAL_TO_QSTRING(args.value(1)), keys.join(QLatin1String(", ")),
                         values.join(QLatin1String(", "))),
                true);
}

void ReqbarPostgreHandler::recordConditional(PHPFunction* function, const QString& pattern)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (args.size() < 3 || !isResource(args.value(0)) || !isString(args.value(1)) || !isArray(args.value(2)))
        return;
    QList<Column> conditions;
    if (!readColumns(args.value(2), conditions))
        return;
    recordBuilt(function, pattern.arg(KVAL_TO_QSTRING(args.value(1)), pairs(conditions, "WHERE ", " AND ")), false);
}

void ReqbarPostgreHandler::onPosgreSelect(PHPFunction* function)
{
    recordConditional(function, QStringLiteral("SELECT * FROM %1 %2"));
}

void ReqbarPostgreHandler::onPosgreDelete(PHPFunction* function)
{
    recordConditional(function, QStringLiteral("DELETE FROM %1 %2"));
}

void ReqbarPostgreHandler::onPosgreUpdate(PHPFunction* function)
{
    if (!isCollecting())
        return;
    KvalArray args(function);
    if (args.size() < 4 || !isResource(args.value(0)) || !isString(args.value(1)) || !isArray(args.value(2))
        || !isArray(args.value(3)))
        return;
    QList<Column> values, conditions;
    if (!readColumns(args.value(2), values) || !readColumns(args.value(3), conditions))
        return;
    recordBuilt(function,
                QStringLiteral("UPDATE %1 %2 %3")
                    .arg(KVAL_TO_QSTRING(args.value(1)), pairs(values, "SET ", ", "),
                         pairs(conditions, "WHERE ", " AND ")),
                false);
}

void ReqbarPostgreHandler::onPosgreGetResult(PHPFunction* function)
{
    if (!isCollecting())
        return;
    const kval* result = function->getReturnValue();
    if (!isResource(result))
        return;
    // The result belongs to the connection it was asked of (the default one without an argument).
    KvalArray args(function);
    const qint64 key = keyOf(args.value(0));
    for (int i = 0; i < _pendingResults.size(); ++i) {
        if (_pendingResults.at(i).first != key)
            continue;
        KReqbar::SqlQuery query = _pendingResults.takeAt(i).second;
        const QString error = getPostgreResultError(result);
        if (!error.isEmpty()) {
            query.status = KReqbar::SqlQuery::QUERY_FAIL;
            query.errorMsg = error;
        } else {
            query.status = KReqbar::SqlQuery::QUERY_SUCCESS;
            query.rowsAffected = getPostgreNumRows(result);
        }
        KReqbar::instance()->addRequestSqlQuery(query);
        return;
    }
}

void ReqbarPostgreHandler::finishQuery(qint64 connectionKey, const DbConnectionPtr& connection,
                                       KReqbar::SqlQuery& query, PHPFunction* function)
{
    flushPending(connectionKey);
    ReqbarSqlHandler::finishQuery(query, connection, StatementPtr(), function, false);
}

void ReqbarPostgreHandler::addAsynchQuery(qint64 connectionKey, const KReqbar::SqlQuery& query)
{
    flushPending(connectionKey);
    KReqbar::SqlQuery pending = query;
    pending.status = KReqbar::SqlQuery::QUERY_ASYNC_EXEC;
    _pendingResults.append(qMakePair(connectionKey, pending));
}

void ReqbarPostgreHandler::flushPending(qint64 connectionKey)
{
    for (int i = 0; i < _pendingResults.size();) {
        if (_pendingResults.at(i).first == connectionKey)
            KReqbar::instance()->addRequestSqlQuery(_pendingResults.takeAt(i).second);
        else
            ++i;
    }
}

void ReqbarPostgreHandler::reset(bool all)
{
    if (all) {
        // A result never fetched still shows in its own request, never in a later one.
        if (isCollecting())
            for (const auto& pending : qAsConst(_pendingResults))
                KReqbar::instance()->addRequestSqlQuery(pending.second);
        _pendingResults.clear();
        _stmts.clear();
    }
    ReqbarSqlHandler::reset(all);
}

void ReqbarPostgreHandler::replacePositionedBoundValue(const StatementPtr& statement, int position, const QString& text)
{
    replaceNamedBoundValue(statement, QStringLiteral("$%1").arg(position + 1), text);
}

QString ReqbarPostgreHandler::getErrorMsg(KReqbar::SqlQuery&, const DbConnectionPtr& connection, const StatementPtr&,
                                          PHPFunction*)
{
    // The record's own connection, so a second connection's error never shows here.
    return callPhpForText("pg_last_error", connection && connection->theKval ? connection->theKval.data() : nullptr);
}

int ReqbarPostgreHandler::getAffectedRows(KReqbar::SqlQuery& query, const DbConnectionPtr&, const StatementPtr&,
                                          PHPFunction* function)
{
    const kval* result = function ? function->getReturnValue() : nullptr;
    if (!isResource(result))
        return -1;
    if (query.resolvedStmt.startsWith(QLatin1String("select"), Qt::CaseInsensitive))
        return getPostgreNumRows(result);
    return getPostgreAffectedRows(result);
}

int ReqbarPostgreHandler::getPostgreNumRows(const kval* result)
{
    return isResource(result) ? callPhpForCount("pg_num_rows", result, -1) : -1;
}

int ReqbarPostgreHandler::getPostgreAffectedRows(const kval* result)
{
    return isResource(result) ? callPhpForCount("pg_affected_rows", result, -1) : -1;
}

QString ReqbarPostgreHandler::getPostgreResultError(const kval* result)
{
    return isResource(result) ? callPhpForText("pg_result_error", result) : QString();
}
