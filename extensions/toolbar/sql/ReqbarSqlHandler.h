#ifndef REQBARSQLHANDLER_H
#define REQBARSQLHANDLER_H

#include "KDebug.h"
#include "KEventHandler.h"
#include "KReqbar.h"
#include "KTime.h"
#include "kovo_types.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QVariant>

class KvalArray;
struct PHPFunction;

/// The common base of the SQL monitor's drivers: the process-wide registries
/// of monitored connections and statements (keyed by the engine identity of
/// the PHP object or resource), bound values and their substitution into
/// the statement text, query completion, per-connection transaction ids, and
/// the hand-over of query records to the toolbar store.
class ReqbarSqlHandler : public KEventHandler
{
public:
    struct DbMonitoredObject {
        enum DRIVER_TYPE
        {
            TYPE_UNKNOWN = 0,
            TYPE_PDO = 1,
            TYPE_PDO_SQLITE = 2,
            TYPE_SQLITE = 3,
            TYPE_OCI = 4,
            TYPE_DB2 = 5,
            TYPE_MYSQLI_OO = 6,
            TYPE_MYSQL = 7,
            TYPE_MYSQLI_PROC = 8,
            TYPE_POSTGRE = 9,
            TYPE_MSSQL = 10
        };
        qint64 obj = 0;
        QString name;
        bool inTransaction = false;
        int queriesCount = 0;
        TimeVal_t executionTime{0, 0};
        bool inAutoCommit = true;
        DRIVER_TYPE type = TYPE_UNKNOWN;
        QSharedPointer<kval> theKval;
    };
    typedef QSharedPointer<DbMonitoredObject> DbConnectionPtr;

    struct DbMonitoredPreparedStmt {
        struct BoundValue_t {
            QVariant key;   // int: a position; QString: a name; none when the driver gave neither
            QVariant value; // the value as bound, or a KvalContainer with the bound variable
            QString valueName; // a PHP global variable read at substitution
            bool isValueName() const { return !valueName.isEmpty(); }
        };
        qint64 obj = 0;
        QString query;
        QString resolvedQuery;
        QList<BoundValue_t> boundedValues;
        qint64 creatingObject = 0;
        bool isCursor = false;
        QString bindChar = QStringLiteral(":");
        int lastResolvedPos = 0;
        QString uniqueName;
        QSharedPointer<kval> theKval;
        int queryId = -1;
        bool replacedBoundValues = false;
        bool isPrepared = false;
    };
    typedef QSharedPointer<DbMonitoredPreparedStmt> StatementPtr;

    struct TransactionInfo {
        int currentTxCounter = 0;
        int nextTxCounter = 0;
    };

    typedef KReqbar::SqlQuery::QUERY_STATUS QUERY_STATUS;

    explicit ReqbarSqlHandler(KDebug::StreamId log);
    ~ReqbarSqlHandler() override;

    /// The engine identity of an object or resource (0 for anything else).
    static qint64 keyOf(const kval* value);
    static DbConnectionPtr GET_DB_BY_OBJ_ID(qint64 key);
    static DbConnectionPtr GET_DB_BY_OBJ(const kval* value);
    static StatementPtr GET_STATEMENT_BY_OBJ_ID(qint64 key);
    static StatementPtr GET_STATEMENT_BY_OBJ(const kval* value);
    /// The collection gate of every driver callback: SQL is collected and the toolbar collects.
    static bool isCollecting();

    void doBeginTransaction(const DbConnectionPtr& connection, KReqbar::SqlQuery& query);
    void doCommitTransaction(const DbConnectionPtr& connection, KReqbar::SqlQuery& query);
    void doRollbackTransaction(const DbConnectionPtr& connection, KReqbar::SqlQuery& query);
    /// The record of a commit (or rollback) call on `connection`, completed by the call
    /// (only false fails) and handed to the store; the transaction ends.
    KReqbar::SqlQuery recordTransactionEnd(const DbConnectionPtr& connection, bool commit, PHPFunction* function);
    static QVariant kvalToBoundQVariant(const kval* value);
    static QString qvariantToPresentableQString(const QVariant& value);
    void addBoundValue(const StatementPtr& statement, const kval* key, const kval* value);
    void addBoundParam(const StatementPtr& statement, const kval* key, const kval* variable);
    void addBoundParamName(const StatementPtr& statement, const kval* key, const kval* name);
    /// mysqli's bind_param: for each type character ("b", "d", "i", "s") the
    /// variable `args[firstVariable + i]` is bound at position i, after the
    /// values already bound. Stops at another character and gives false.
    static bool appendTypedParams(const StatementPtr& statement, const QString& types, KvalArray& args,
                                  int firstVariable);
    /// The statement's first keyword, upper-cased, after blanks and comments.
    static QString leadingKeyword(const QString& statement);

    /// Drops every record (`all`), or the records of objects only the monitor still holds.
    virtual void reset(bool all);
    virtual QUERY_STATUS returnValToQueryStatus(const kval* value, QUERY_STATUS defaultStatus);
    virtual void replaceBoundValues(const StatementPtr& statement);
    virtual void replacePositionedBoundValue(const StatementPtr& statement, int position, const QString& text);
    virtual void replaceNamedBoundValue(const StatementPtr& statement, const QString& name, const QString& text);
    virtual void bindParamsFromKvalArray(const StatementPtr& statement, const kval* array);
    virtual void clearBoundParams(const StatementPtr& statement);
    virtual void finishQuery(KReqbar::SqlQuery& query, const DbConnectionPtr& connection, const StatementPtr& statement,
                             PHPFunction* function, bool nullIsFailure);
    virtual DbConnectionPtr createNewDatabaseConnection(const QString& name, const kval* value,
                                                        DbMonitoredObject::DRIVER_TYPE type);
    virtual void removeDatabaseConnection(const kval* value);
    virtual QString getFunctionDescription();
    virtual int beginTransaction(qint64 key);
    virtual int getCurrentTransactionId(qint64 key) const;
    virtual int endTransaction(qint64 key);
    virtual void prepareStatement(const kval* statement, const kval* sql, const kval* connection);
    virtual void bindStatmentValue(const kval* statement, const kval* key, const kval* value, PHPFunction* function);
    virtual void bindStatmentParam(const kval* statement, const kval* key, const kval* value, PHPFunction* function);
    virtual void bindStatmentParamName(const kval* statement, const kval* key, const kval* value, PHPFunction* function);
    virtual StatementPtr createStatement(const kval* statement, const kval* connection);
    virtual QString getErrorMsg(KReqbar::SqlQuery& query, const DbConnectionPtr& connection,
                                const StatementPtr& statement, PHPFunction* function) = 0;
    virtual int getAffectedRows(KReqbar::SqlQuery& query, const DbConnectionPtr& connection,
                                const StatementPtr& statement, PHPFunction* function) = 0;
    virtual int executeStatement(const kval* connection, const kval* statement, PHPFunction* function, bool nullIsFailure);
    virtual int executeQuery(const kval* connection, const kval* sql, PHPFunction* function);
    virtual void resetStatement(const kval* statement, bool resetText, bool clearValues);
    virtual int executeQuery(const DbConnectionPtr& connection, const kval* sql, PHPFunction* function);
    virtual int executeStatement(const DbConnectionPtr& connection, const StatementPtr& statement,
                                 PHPFunction* function, bool nullIsFailure);
    virtual void resetStatement(const StatementPtr& statement, bool resetText, bool clearValues);

    /// Size limit of a bound string value, in KiB.
    static int maxBoundValueSize;
    static const QString beginTransactionStr;
    static const QString commitTransactionStr;
    static const QString rollbackTransactionStr;

protected:
    static bool isResource(const kval* value) { return value && KV_TYPE(value) == KOVO_IS_RESOURCE; }
    static bool isString(const kval* value) { return value && KV_IS_STRING(value); }
    /// A PHP function called by name with one argument (none when `argument` is
    /// null), collection suspended: its string, or the empty text.
    static QString callPhpForText(const char* name, const kval* argument);
    /// The same for an integer answer (as a signed 32-bit number), or `fallback`.
    static int callPhpForCount(const char* name, const kval* argument, int fallback);
    /// A bound value as the toolbar may show it, also in log lines: the mask
    /// text for a secret name or a value matching a masking pattern.
    static QString loggableValue(const DbMonitoredPreparedStmt::BoundValue_t& bound);
    /// The statement's record, its values emptied when they were substituted since the last bind.
    StatementPtr bindingCycleOf(const kval* statement);
    DbMonitoredPreparedStmt::BoundValue_t makeBoundValue(const kval* key, const kval* value, bool keepVariable) const;

    KDebug::StreamId _log;
    QMap<qint64, TransactionInfo> _currentTrasactionsIds;

    static QHash<qint64, DbConnectionPtr> _monitoredDbObjects;
    static QHash<qint64, StatementPtr> _monitoredDbStatements;
};

#endif // REQBARSQLHANDLER_H
