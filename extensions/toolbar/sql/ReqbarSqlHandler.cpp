#include "ReqbarSqlHandler.h"

#include "KvalArray.h"
#include "KvalContainer.h"
#include "PHPFunction.h"
#include "PrivacyHandler.h"
#include "ReqbarValueHelpers.h"
#include "StatisticsGlobals.h"
#include "StatmodDirectives.h"
#include "kovo_engine.h"
#include "kovo_request.h"

#include <algorithm>
#include <cstring>

int ReqbarSqlHandler::maxBoundValueSize = 1;
const QString ReqbarSqlHandler::beginTransactionStr = QStringLiteral("Begin Transaction");
const QString ReqbarSqlHandler::commitTransactionStr = QStringLiteral("Commit");
const QString ReqbarSqlHandler::rollbackTransactionStr = QStringLiteral("Rollback");
QHash<qint64, ReqbarSqlHandler::DbConnectionPtr> ReqbarSqlHandler::_monitoredDbObjects;
QHash<qint64, ReqbarSqlHandler::StatementPtr> ReqbarSqlHandler::_monitoredDbStatements;

namespace {

typedef ReqbarSqlHandler::DbMonitoredPreparedStmt::BoundValue_t BoundValue;

bool holdsContainer(const QVariant& value)
{
    return value.userType() == qMetaTypeId<KvalContainer>();
}

bool isIntegerKey(const QVariant& key)
{
    const int type = key.userType();
    return type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::Double;
}

// Bound values in substitution order: positions ascending (descending for
// "$", so "$10" goes before "$1"), names longest first, measured as markers
// (a name given without its bind character counts with it), so ":name" never
// goes before "name2".
struct BoundOrder {
    bool descending;
    QString bindChar;
    int markerLength(const QVariant& key) const
    {
        const QString name = key.toString();
        return name.length() + (name.startsWith(bindChar) ? 0 : bindChar.length());
    }
    bool operator()(const BoundValue& a, const BoundValue& b) const
    {
        const bool aInt = isIntegerKey(a.key);
        const bool bInt = isIntegerKey(b.key);
        if (aInt && bInt)
            return descending ? a.key.toLongLong() > b.key.toLongLong() : a.key.toLongLong() < b.key.toLongLong();
        if (aInt != bInt)
            return aInt; // a consistent order for a mixed list
        return markerLength(a.key) > markerLength(b.key);
    }
};

// The value of a PHP global variable, following an indirect slot; null when undefined.
kval* globalVariable(const QString& name)
{
    const QByteArray bytes = name.toUtf8();
    kval* value = kovo_hash_str_find(&EG(symbol_table), bytes.constData(), size_t(bytes.size()));
    if (value && KV_TYPE(value) == KOVO_IS_INDIRECT)
        value = KV_INDIRECT(value);
    return value && !KV_IS_UNDEF(value) ? value : nullptr;
}

QString maskText()
{
    return QString::fromLatin1(PrivacyHandler::instance()->getMaskString());
}

} // namespace

ReqbarSqlHandler::ReqbarSqlHandler(KDebug::StreamId log) : KEventHandler(nullptr), _log(log)
{
}

ReqbarSqlHandler::~ReqbarSqlHandler() = default;

qint64 ReqbarSqlHandler::keyOf(const kval* value)
{
    if (!value)
        return 0;
    value = kovo_val_deref(const_cast<kval*>(value));
    if (KV_IS_OBJECT(value) || KV_TYPE(value) == KOVO_IS_RESOURCE)
        return qint64(reinterpret_cast<quintptr>(KV_PTR(value)));
    return 0;
}

ReqbarSqlHandler::DbConnectionPtr ReqbarSqlHandler::GET_DB_BY_OBJ_ID(qint64 key)
{
    return _monitoredDbObjects.value(key);
}

ReqbarSqlHandler::DbConnectionPtr ReqbarSqlHandler::GET_DB_BY_OBJ(const kval* value)
{
    return value ? GET_DB_BY_OBJ_ID(keyOf(value)) : DbConnectionPtr();
}

ReqbarSqlHandler::StatementPtr ReqbarSqlHandler::GET_STATEMENT_BY_OBJ_ID(qint64 key)
{
    return _monitoredDbStatements.value(key);
}

ReqbarSqlHandler::StatementPtr ReqbarSqlHandler::GET_STATEMENT_BY_OBJ(const kval* value)
{
    return value ? GET_STATEMENT_BY_OBJ_ID(keyOf(value)) : StatementPtr();
}

bool ReqbarSqlHandler::isCollecting()
{
    return (statistics_globals.reqbar_globals.collect_options & COLLECT_SQL) && KReqbar::instance()->isCollectionEnabled();
}

namespace {

bool callPhp(const char* name, const kval* argument, int expected, kval* result)
{
    if (!argument)
        return reqbarCallPhpFunction(name, 0, nullptr, expected, result);
    kval arg;
    kovo_val_copy(&arg, argument);
    const bool ok = reqbarCallPhpFunction(name, 1, &arg, expected, result);
    kovo_val_release(&arg);
    return ok;
}

} // namespace

QString ReqbarSqlHandler::callPhpForText(const char* name, const kval* argument)
{
    kval result;
    if (!callPhp(name, argument, KOVO_IS_STRING, &result))
        return QString();
    const QString text = KV_IS_STRING(&result) ? KVAL_TO_QSTRING(&result) : QString();
    kovo_val_release(&result);
    return text;
}

int ReqbarSqlHandler::callPhpForCount(const char* name, const kval* argument, int fallback)
{
    kval result;
    if (!callPhp(name, argument, KOVO_IS_LONG, &result))
        return fallback;
    const int count = KV_IS_LONG(&result) ? int(qint32(quint32(quint64(KV_LVAL(&result))))) : fallback;
    kovo_val_release(&result);
    return count;
}

// ---------------------------------------------------------------------------
// Records and registries

void ReqbarSqlHandler::reset(bool all)
{
    auto onlyMonitorHolds = [](const QSharedPointer<kval>& kept) {
        return kept && kovo_val_refcount(kept.data()) == 1;
    };
    for (auto it = _monitoredDbObjects.begin(); it != _monitoredDbObjects.end();) {
        if (all || onlyMonitorHolds(it.value()->theKval))
            it = _monitoredDbObjects.erase(it);
        else
            ++it;
    }
    for (auto it = _monitoredDbStatements.begin(); it != _monitoredDbStatements.end();) {
        if (all || onlyMonitorHolds(it.value()->theKval))
            it = _monitoredDbStatements.erase(it);
        else
            ++it;
    }
    if (all)
        _currentTrasactionsIds.clear();
}

ReqbarSqlHandler::DbConnectionPtr ReqbarSqlHandler::createNewDatabaseConnection(const QString& name, const kval* value,
                                                                                 DbMonitoredObject::DRIVER_TYPE type)
{
    if (!value)
        return DbConnectionPtr();
    DbConnectionPtr connection(new DbMonitoredObject);
    connection->name = name;
    connection->theKval = KvalContainer::keep(value);
    connection->obj = keyOf(value);
    connection->type = type;
    _monitoredDbObjects.insert(connection->obj, connection);
    KLOG(_log, KDebug::KDBG1) << "New database connection" << name << connection->obj;
    reset(false);
    return connection;
}

void ReqbarSqlHandler::removeDatabaseConnection(const kval* value)
{
    if (!value)
        return;
    const qint64 key = keyOf(value);
    KLOG(STATS_LOG, KDebug::KDBG1) << "removing database connection" << key;
    for (auto it = _monitoredDbStatements.begin(); it != _monitoredDbStatements.end();) {
        if (it.value()->creatingObject == key)
            it = _monitoredDbStatements.erase(it);
        else
            ++it;
    }
    _monitoredDbObjects.remove(key);
}

// ---------------------------------------------------------------------------
// Statements and bound values

void ReqbarSqlHandler::prepareStatement(const kval* statement, const kval* sql, const kval* connection)
{
    const qint64 key = keyOf(statement);
    if (StatementPtr existing = GET_STATEMENT_BY_OBJ_ID(key)) {
        if (!existing->isPrepared) {
            existing->query = KVAL_TO_QSTRING(sql);
            existing->isPrepared = true;
            return;
        }
        _monitoredDbStatements.remove(key);
    }
    if (DbConnectionPtr db = GET_DB_BY_OBJ(connection))
        if (!db->theKval)
            db->theKval = KvalContainer::keep(connection);
    StatementPtr record(new DbMonitoredPreparedStmt);
    record->obj = key;
    record->theKval = KvalContainer::keep(statement);
    record->creatingObject = keyOf(connection);
    record->query = KVAL_TO_QSTRING(sql);
    record->isPrepared = true;
    _monitoredDbStatements.insert(record->obj, record);
}

ReqbarSqlHandler::StatementPtr ReqbarSqlHandler::createStatement(const kval* statement, const kval* connection)
{
    if (DbConnectionPtr db = GET_DB_BY_OBJ(connection))
        if (!db->theKval)
            db->theKval = KvalContainer::keep(connection);
    StatementPtr record(new DbMonitoredPreparedStmt);
    record->obj = keyOf(statement);
    record->theKval = KvalContainer::keep(statement);
    record->creatingObject = keyOf(connection);
    _monitoredDbStatements.insert(record->obj, record);
    reset(false);
    return record;
}

void ReqbarSqlHandler::resetStatement(const StatementPtr& statement, bool resetText, bool clearValues)
{
    if (!statement)
        return;
    if (resetText) {
        statement->lastResolvedPos = 0;
        statement->resolvedQuery.clear();
        statement->replacedBoundValues = false;
    }
    if (clearValues)
        statement->boundedValues.clear();
}

void ReqbarSqlHandler::resetStatement(const kval* statement, bool resetText, bool clearValues)
{
    StatementPtr record = GET_STATEMENT_BY_OBJ(statement);
    if (!record) {
        KLOG(_log, KDebug::KWARNING) << "Cannot find statement to reset in" << kovo_get_current_request_url()
                                     << reqbar_get_executed_location();
        return;
    }
    resetStatement(record, resetText, clearValues);
}

void ReqbarSqlHandler::clearBoundParams(const StatementPtr& statement)
{
    if (statement)
        statement->boundedValues.clear();
}

ReqbarSqlHandler::StatementPtr ReqbarSqlHandler::bindingCycleOf(const kval* statement)
{
    StatementPtr record = GET_STATEMENT_BY_OBJ(statement);
    // Values bound after an execution start a fresh cycle.
    if (record && record->replacedBoundValues)
        resetStatement(statement, true, true);
    return record;
}

void ReqbarSqlHandler::bindStatmentValue(const kval* statement, const kval* key, const kval* value, PHPFunction*)
{
    if (StatementPtr record = bindingCycleOf(statement))
        addBoundValue(record, key, value);
}

void ReqbarSqlHandler::bindStatmentParam(const kval* statement, const kval* key, const kval* value, PHPFunction*)
{
    if (StatementPtr record = bindingCycleOf(statement))
        addBoundParam(record, key, value);
}

void ReqbarSqlHandler::bindStatmentParamName(const kval* statement, const kval* key, const kval* value, PHPFunction*)
{
    if (StatementPtr record = bindingCycleOf(statement))
        addBoundParamName(record, key, value);
}

ReqbarSqlHandler::DbMonitoredPreparedStmt::BoundValue_t ReqbarSqlHandler::makeBoundValue(const kval* key,
                                                                                      const kval* value,
                                                                                      bool keepVariable) const
{
    BoundValue bound;
    const kval* k = key ? kovo_val_deref(const_cast<kval*>(key)) : nullptr;
    if (k && KV_IS_STRING(k)) {
        bound.key = KVAL_TO_QSTRING(k);
        if (PrivacyHandler::instance()->shouldMaskBindVariablePlaceHolder(k)) {
            bound.value = maskText();
            return bound;
        }
    } else if (k) {
        bound.key = int(qint32(quint32(quint64(kovo_val_get_long(k)))));
    }
    if (keepVariable)
        bound.value = QVariant::fromValue(KvalContainer(value));
    else
        bound.value = kvalToBoundQVariant(value);
    return bound;
}

void ReqbarSqlHandler::addBoundValue(const StatementPtr& statement, const kval* key, const kval* value)
{
    statement->boundedValues.append(makeBoundValue(key, value, false));
}

void ReqbarSqlHandler::addBoundParam(const StatementPtr& statement, const kval* key, const kval* variable)
{
    statement->boundedValues.append(makeBoundValue(key, variable, true));
}

void ReqbarSqlHandler::addBoundParamName(const StatementPtr& statement, const kval* key, const kval* name)
{
    BoundValue bound = makeBoundValue(key, nullptr, false);
    bound.value = QVariant();
    bound.valueName = KVAL_TO_QSTRING(name);
    statement->boundedValues.append(bound);
}

bool ReqbarSqlHandler::appendTypedParams(const StatementPtr& statement, const QString& types, KvalArray& args,
                                         int firstVariable)
{
    for (int i = 0; i < types.length(); ++i) {
        if (!QStringLiteral("bdis").contains(types.at(i)))
            return false;
        BoundValue bound;
        bound.key = i;
        bound.value = QVariant::fromValue(KvalContainer(args.value(firstVariable + i)));
        statement->boundedValues.append(bound);
    }
    return true;
}

void ReqbarSqlHandler::bindParamsFromKvalArray(const StatementPtr& statement, const kval* array)
{
    const kval* values = array ? kovo_val_deref(const_cast<kval*>(array)) : nullptr;
    if (!values || !KV_IS_ARRAY(values)) {
        KLOG(_log, KDebug::KDBG3) << "ReqbarSqlHandler::bindParamsFromKvalArray: No values to bind";
        return;
    }
    if (statement->replacedBoundValues)
        resetStatement(statement, true, true);
    KLOG(_log, KDebug::KDBG3) << "Will find" << qint64(kovo_hash_num_elements(KV_ARR(values))) << "bound values";
    kovo_ulong index;
    kovo_string* name;
    kval* value;
    KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(values), index, name, value) {
        kval key;
        if (name)
            KVAL_STR(&key, name);
        else
            KVAL_LONG(&key, kovo_long(index));
        addBoundValue(statement, &key, value);
    }
    KOVO_HASH_FOREACH_END();
}

QVariant ReqbarSqlHandler::kvalToBoundQVariant(const kval* value)
{
    if (!value)
        return QVariant();
    switch (KV_TYPE(value)) {
    case KOVO_IS_NULL:
        return QStringLiteral("<kovo-null>");
    case KOVO_IS_FALSE:
        return 0;
    case KOVO_IS_TRUE:
        return 1;
    case KOVO_IS_LONG:
        return qint64(KV_LVAL(value));
    case KOVO_IS_DOUBLE:
        return KV_DVAL(value);
    case KOVO_IS_STRING: {
        const size_t length = KV_STRLEN(value);
        if (strnlen(KV_STRVAL(value), length) != length)
            return QStringLiteral("<kovo-binary-value>");
        if (length > size_t(maxBoundValueSize) * 1024)
            return QString::fromUtf8(KV_STRVAL(value), 32) + QStringLiteral("<kovo-too-large-value>");
        return KVAL_TO_QSTRING(value);
    }
    case KOVO_IS_ARRAY:
        return QStringLiteral("<kovo-array>");
    case KOVO_IS_OBJECT:
        return QStringLiteral("<kovo-object>");
    case KOVO_IS_RESOURCE: {
        StatementPtr statement = GET_STATEMENT_BY_OBJ_ID(keyOf(value));
        if (statement && statement->isCursor)
            return QStringLiteral("<kovo-resource-db-cursor>");
        const char* type = kovo_rsrc_list_get_rsrc_type(KV_RES(value));
        if (type)
            return QStringLiteral("<kovo-resource-%1>").arg(QString::fromUtf8(type));
        return QStringLiteral("<kovo-resource>");
    }
    case KOVO_IS_REFERENCE:
        return kvalToBoundQVariant(KV_REFVAL(value));
    case KOVO_IS_CONSTANT:
        return QStringLiteral("<kovo-constant>");
    case KOVO_IS_CONSTANT_AST:
        return QStringLiteral("<kovo-constant-ast>");
    case KOVO_IS_CALLABLE:
        return QStringLiteral("<kovo-callable>");
    default:
        return QVariant();
    }
}

QString ReqbarSqlHandler::qvariantToPresentableQString(const QVariant& value)
{
    if (value.userType() == QMetaType::QString)
        return QStringLiteral("'%1'").arg(value.toString());
    if (value.userType() == QMetaType::Double) {
        char buffer[128];
        php_sprintf(buffer, "%.*H", int(EG(precision)), value.toDouble());
        return QString::fromLatin1(buffer);
    }
    return value.toString();
}

QString ReqbarSqlHandler::loggableValue(const BoundValue& bound)
{
    QVariant value = bound.value;
    if (holdsContainer(value))
        value = kvalToBoundQVariant(value.value<KvalContainer>().theKval());
    const QString text = qvariantToPresentableQString(value);
    int position = 0, length = 0;
    if (PrivacyHandler::instance()->shouldMaskValue(text, position, length))
        return maskText();
    return text;
}

void ReqbarSqlHandler::replaceBoundValues(const StatementPtr& statement)
{
    resetStatement(statement, true, false);
    statement->replacedBoundValues = true;
    std::sort(statement->boundedValues.begin(), statement->boundedValues.end(),
              BoundOrder{statement->bindChar == QLatin1String("$"), statement->bindChar});
    statement->resolvedQuery = statement->query;
    PrivacyHandler* privacy = PrivacyHandler::instance();
    for (const BoundValue& held : qAsConst(statement->boundedValues)) {
        BoundValue bound = held;
        if (!bound.isValueName()) {
            if (holdsContainer(bound.value))
                bound.value = kvalToBoundQVariant(bound.value.value<KvalContainer>().theKval());
        } else if (kval* global = globalVariable(bound.valueName)) {
            bound.value = kvalToBoundQVariant(global);
        }
        QString text = qvariantToPresentableQString(bound.value);
        int position = 0, length = 0;
        if (!bound.isValueName() ? privacy->shouldMaskValue(text, position, length) : privacy->shouldMask(bound.valueName))
            text = maskText();
        const bool positional = isIntegerKey(bound.key);
        if (positional)
            replacePositionedBoundValue(statement, bound.key.toInt(), text);
        else
            replaceNamedBoundValue(statement, bound.key.toString(), text);
        if (!(positional && statement->bindChar != QLatin1String("?")))
            statement->lastResolvedPos = 0;
    }
}

void ReqbarSqlHandler::replacePositionedBoundValue(const StatementPtr& statement, int /*position*/, const QString& text)
{
    const int at = statement->resolvedQuery.indexOf(QLatin1Char('?'), statement->lastResolvedPos);
    if (at < 0) {
        KLOG(_log, KDebug::KDBG2) << "Cannot find next param to bind: " + statement->resolvedQuery;
        return;
    }
    statement->resolvedQuery.replace(at, 1, text);
    // The next search starts after the inserted text, so a "?" inside a value is never taken.
    statement->lastResolvedPos = at + text.length();
}

void ReqbarSqlHandler::replaceNamedBoundValue(const StatementPtr& statement, const QString& name, const QString& text)
{
    const QString marker = name.startsWith(statement->bindChar) ? name : statement->bindChar + name;
    statement->resolvedQuery.replace(marker, text, Qt::CaseSensitive);
}

// ---------------------------------------------------------------------------
// Completion and transactions

ReqbarSqlHandler::QUERY_STATUS ReqbarSqlHandler::returnValToQueryStatus(const kval* value, QUERY_STATUS defaultStatus)
{
    if (!value || KV_IS_NULL(value))
        return defaultStatus;
    if (KV_TYPE(value) == KOVO_IS_FALSE)
        return KReqbar::SqlQuery::QUERY_FAIL;
    return KReqbar::SqlQuery::QUERY_SUCCESS;
}

QString ReqbarSqlHandler::leadingKeyword(const QString& statement)
{
    int i = 0;
    const int n = statement.size();
    while (i < n) {
        const QChar c = statement.at(i);
        if (c.isSpace() || c == QLatin1Char('(')) {
            ++i;
        } else if (statement.midRef(i, 2) == QLatin1String("--") || c == QLatin1Char('#')) {
            const int end = statement.indexOf(QLatin1Char('\n'), i);
            i = end < 0 ? n : end + 1;
        } else if (statement.midRef(i, 2) == QLatin1String("/*")) {
            const int end = statement.indexOf(QLatin1String("*/"), i + 2);
            i = end < 0 ? n : end + 2;
        } else {
            break;
        }
    }
    int end = i;
    while (end < n && (statement.at(end).isLetter() || statement.at(end) == QLatin1Char('_')))
        ++end;
    return statement.mid(i, end - i).toUpper();
}

void ReqbarSqlHandler::finishQuery(KReqbar::SqlQuery& query, const DbConnectionPtr& connection,
                                   const StatementPtr& statement, PHPFunction* function, bool nullIsFailure)
{
    if (query.transactionId < 0 && (statement || connection))
        query.transactionId = getCurrentTransactionId(statement ? statement->creatingObject : connection->obj);
    const qint64 key = connection ? connection->obj : (statement ? statement->creatingObject : 0);
    // Only the statement's own first keyword opens or ends a transaction, not a
    // word inside a literal or a name.
    const QString keyword = leadingKeyword(query.resolvedStmt);
    if (query.transactionId < 0 && key != 0 && keyword == QLatin1String("BEGIN"))
        query.transactionId = beginTransaction(key);

    if (!function) {
        query.rowsAffected = -1;
        query.status = KReqbar::SqlQuery::QUERY_SUCCESS;
    } else {
        query.executionTime = function->getCallInfo().getLastInclusiveElapsed();
        const kval* rv = function->getReturnValue();
        const bool failed = (rv && KV_TYPE(rv) == KOVO_IS_FALSE)
            || (nullIsFailure && (!rv || KV_IS_UNDEF(rv) || KV_IS_NULL(rv)));
        if (failed) {
            query.status = KReqbar::SqlQuery::QUERY_FAIL;
            query.errorMsg = getErrorMsg(query, connection, statement, function);
            query.rowsAffected = 0;
        } else {
            query.status = KReqbar::SqlQuery::QUERY_SUCCESS;
            if (query.rowsAffected == -2)
                query.rowsAffected = getAffectedRows(query, connection, statement, function);
        }
    }

    if (query.transactionId >= 1 && key != 0
        && (keyword == QLatin1String("COMMIT") || keyword == QLatin1String("ROLLBACK")))
        endTransaction(key);
}

int ReqbarSqlHandler::executeQuery(const DbConnectionPtr& connection, const kval* sql, PHPFunction* function)
{
    if (!sql || !KV_IS_STRING(sql))
        return -1;
    KReqbar::SqlQuery query;
    query.resolvedStmt = KVAL_TO_QSTRING(sql);
    finishQuery(query, connection, StatementPtr(), function, false);
    return KReqbar::instance()->addRequestSqlQuery(query);
}

int ReqbarSqlHandler::executeQuery(const kval* connection, const kval* sql, PHPFunction* function)
{
    return executeQuery(GET_DB_BY_OBJ(connection), sql, function);
}

int ReqbarSqlHandler::executeStatement(const DbConnectionPtr& connection, const StatementPtr& statement,
                                       PHPFunction* function, bool nullIsFailure)
{
    replaceBoundValues(statement);
    KReqbar::SqlQuery query;
    query.resolvedStmt = statement->resolvedQuery;
    finishQuery(query, connection, statement, function, nullIsFailure);
    const int id = KReqbar::instance()->addRequestSqlQuery(query);
    statement->theKval.reset();
    return id;
}

int ReqbarSqlHandler::executeStatement(const kval* connection, const kval* statement, PHPFunction* function,
                                       bool nullIsFailure)
{
    StatementPtr record = GET_STATEMENT_BY_OBJ(statement);
    if (!record)
        return -1;
    if (!record->theKval)
        record->theKval = KvalContainer::keep(statement);
    DbConnectionPtr db = connection ? GET_DB_BY_OBJ(connection)
                                    : (record->creatingObject ? GET_DB_BY_OBJ_ID(record->creatingObject) : DbConnectionPtr());
    return executeStatement(db, record, function, nullIsFailure);
}

int ReqbarSqlHandler::beginTransaction(qint64 key)
{
    auto it = _currentTrasactionsIds.find(key);
    if (it == _currentTrasactionsIds.end()) {
        _currentTrasactionsIds.insert(key, TransactionInfo{1, 2});
        return 1;
    }
    it->currentTxCounter = it->nextTxCounter++;
    return it->currentTxCounter;
}

int ReqbarSqlHandler::getCurrentTransactionId(qint64 key) const
{
    auto it = _currentTrasactionsIds.constFind(key);
    return it != _currentTrasactionsIds.constEnd() && it->currentTxCounter > 0 ? it->currentTxCounter : -1;
}

int ReqbarSqlHandler::endTransaction(qint64 key)
{
    auto it = _currentTrasactionsIds.find(key);
    if (it != _currentTrasactionsIds.end() && it->currentTxCounter > 0)
        it->currentTxCounter = 0;
    return -1;
}

void ReqbarSqlHandler::doBeginTransaction(const DbConnectionPtr& connection, KReqbar::SqlQuery& query)
{
    beginTransaction(connection->obj);
    query.resolvedStmt = beginTransactionStr;
    query.transactionId = getCurrentTransactionId(connection->obj);
    KLOG(_log, KDebug::KDBG3) << "Got beginTransaction";
}

void ReqbarSqlHandler::doCommitTransaction(const DbConnectionPtr& connection, KReqbar::SqlQuery& query)
{
    query.resolvedStmt = commitTransactionStr;
    query.transactionId = getCurrentTransactionId(connection->obj);
    endTransaction(connection->obj);
}

void ReqbarSqlHandler::doRollbackTransaction(const DbConnectionPtr& connection, KReqbar::SqlQuery& query)
{
    query.resolvedStmt = rollbackTransactionStr;
    query.transactionId = getCurrentTransactionId(connection->obj);
    endTransaction(connection->obj);
}

KReqbar::SqlQuery ReqbarSqlHandler::recordTransactionEnd(const DbConnectionPtr& connection, bool commit,
                                                         PHPFunction* function)
{
    KReqbar::SqlQuery query;
    if (commit)
        doCommitTransaction(connection, query);
    else
        doRollbackTransaction(connection, query);
    finishQuery(query, connection, StatementPtr(), function, false);
    KReqbar::instance()->addRequestSqlQuery(query);
    return query;
}

QString ReqbarSqlHandler::getFunctionDescription()
{
    for (kovo_execute_data* ed = EG(current_execute_data); ed; ed = ed->prev_execute_data) {
        if (!ed->func || ed->func->type != KOVO_USER_FUNCTION || !ed->func->op_array.doc_comment)
            continue;
        const kovo_string* doc = ed->func->op_array.doc_comment;
        const QStringList pieces = QString::fromUtf8(KSTR_VAL(doc), int(KSTR_LEN(doc))).split(QLatin1Char('*'));
        QString text;
        bool tagged = false;
        for (const QString& raw : pieces) {
            const QString piece = raw.trimmed();
            if (piece.startsWith(QLatin1Char('@'))) {
                tagged = true;
                break;
            }
            text += piece;
        }
        if (tagged)
            return text;
        if (!text.isEmpty())
            return QLatin1Char('[') + text + QLatin1Char(']');
    }
    return QString();
}
