#include "KCTDumperSQLITE.h"

#include "KCTFunction.h"
#include "KCTNode.h"
#include "KCTNodeDataFunctionCall.h"
#include "KCTSql.h"
#include "KException.h"

#include <QtCore/QAtomicInteger>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

const char* const KCTDumperSQLITE::CalltraceSQL =
    "PRAGMA SYNCHRONOUS = OFF;"
    "PRAGMA journal_mode = OFF;"
    "PRAGMA page_size = 8192;"
    "CREATE TABLE IF NOT EXISTS CT_NODES (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, PARENT_ID INTEGER NOT NULL, "
    "NODE_TYPE INTEGER NOT NULL, CALL_DATA_ID INTEGER NOT NULL DEFAULT -1, INCLUSIVE INTEGER NOT NULL DEFAULT 0, "
    "EXCLUSIVE INTEGER NOT NULL DEFAULT 0, MEMORY_USAGE INTEGER NOT NULL DEFAULT 0, CHILDREN_COUNT INTEGER NOT NULL "
    "DEFAULT 0, TEXT_PREVIEW TEXT DEFAULT \"\", FILE_NAME TEXT DEFAULT \"\", LINE_NUMBER INTEGER DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS CT_FUNCTIONS_TABLE (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, FUNC_NAME TEXT "
    "DEFAULT \"\", FUNC_SCOPE TEXT DEFAULT \"\", FILE_NAME TEXT DEFAULT \"\", LINE_NUMBER INTEGER DEFAULT 0, CALL_COUNT "
    "INTEGER NOT NULL, INCLUSIVE INTEGER NOT NULL DEFAULT 0, EXCLUSIVE INTEGER NOT NULL DEFAULT 0, MEMORY_USAGE "
    "INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS CT_CALL_DATA_FUNCTION (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, FUNCTION_ID "
    "INTEGER NOT NULL DEFAULT -1, FUNC_FLAGS INTEGER NOT NULL DEFAULT 0, ARGS_STR TEXT DEFAULT \"\", RETURN_VALUE_STR "
    "TEXT DEFAULT \"\", EXCEPTION_STR TEXT DEFAULT \"\", THIS_OBJ_STR TEXT DEFAULT \"\");"
    "CREATE TABLE IF NOT EXISTS CT_CALL_DATA_INCLUDE (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, FILE_NAME TEXT NOT "
    "NULL DEFAULT \"\", LINE_NUMBER INTEGER NOT NULL DEFAULT 0, EXCEPTION_STR TEXT);"
    "CREATE TABLE IF NOT EXISTS CT_CALL_DATA_SAPI_HEADER (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, BUFFER_TEXT "
    "TEXT NOT NULL DEFAULT \"\");"
    "CREATE TABLE IF NOT EXISTS CT_CALL_DATA_SAPI_WRITE (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, FILE_NAME TEXT "
    "NOT NULL DEFAULT \"\", LINE_NUMBER INTEGER NOT NULL DEFAULT 0, BUFFER_TEXT TEXT NOT NULL DEFAULT \"\");"
    "CREATE TABLE IF NOT EXISTS CT_CALL_DATA_SCRIPT_ERROR (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, FILE_NAME "
    "TEXT NOT NULL DEFAULT \"\", LINE_NUMBER INTEGER NOT NULL DEFAULT 0, ERROR_NUMBER INTEGER NOT NULL DEFAULT -1, "
    "ERROR_TEXT TEXT NOT NULL DEFAULT \"\");"
    "CREATE TABLE IF NOT EXISTS CT_CALL_DATA_REQUEST_STARTUP (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, URL_STR "
    "TEXT NOT NULL DEFAULT \"\", HOST_STR TEXT NOT NULL DEFAULT \"\", FILE_NAME TEXT NOT NULL DEFAULT \"\", REQUEST_STR "
    "TEXT NOT NULL DEFAULT \"\");"
    "CREATE TABLE IF NOT EXISTS CT_CALL_DATA_MONITOR_EVENT (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "EVENT_NUMBER INTEGER NOT NULL DEFAULT -1);"
    "CREATE TABLE IF NOT EXISTS CT_FUNCTIONS_CALLEES (FUNCTION_ID INTEGER NOT NULL DEFAULT -1, CALLEE_ID INTEGER NOT "
    "NULL DEFAULT -1);"
    "CREATE TABLE IF NOT EXISTS CT_METADATA (ID INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, BUFFER_FULL INTEGER NOT "
    "NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS CT_PROPERTIES (PROPERTY_NAME TEXT, PROPERTY_VALUE TEXT);";

const char* const KCTDumperSQLITE::CalltraceIndexSQL =
    "CREATE INDEX IF NOT EXISTS CT_NODES_IDX1 on CT_NODES(PARENT_ID);"
    "CREATE INDEX IF NOT EXISTS CT_NODES_IDX2 on CT_NODES(NODE_TYPE);"
    "CREATE INDEX IF NOT EXISTS CT_FUNCTIONS_CALLEES_IDX1 on CT_FUNCTIONS_CALLEES(FUNCTION_ID);"
    "CREATE INDEX IF NOT EXISTS CT_FUNCTIONS_CALLEES_IDX2 on CT_FUNCTIONS_CALLEES(CALLEE_ID);"
    "CREATE INDEX IF NOT EXISTS CT_PROPERTIES_IDX1 on CT_PROPERTIES(PROPERTY_NAME);";

namespace
{
QAtomicInteger<quint32> connectionCounter;
} // namespace

KCTDumperSQLITE::KCTDumperSQLITE(const QString& path)
    : _connectionName(QStringLiteral("KCTDumperSQLITE-%1").arg(connectionCounter.fetchAndAddRelaxed(1)))
{
    _db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connectionName);
    _db.setDatabaseName(path);
    try {
        if (!_db.open())
            throw KException(QStringLiteral("Cannot open trace database %1: %2").arg(path, _db.lastError().text()));
        runScript(CalltraceSQL);
        KCTSql::exec(_db, QStringLiteral("BEGIN"));
        _nodeQuery = new QSqlQuery(_db);
        KCTSql::prepare(*_nodeQuery,
                        QStringLiteral("REPLACE INTO CT_NODES (ID, PARENT_ID, NODE_TYPE, CALL_DATA_ID, INCLUSIVE, "
                                       "EXCLUSIVE, MEMORY_USAGE, CHILDREN_COUNT, TEXT_PREVIEW, FILE_NAME, "
                                       "LINE_NUMBER)VALUES(:ID, :PARENT_ID, :NODE_TYPE, :CALL_DATA_ID, :INCLUSIVE, "
                                       ":EXCLUSIVE, :MEMORY_USAGE, :CHILDREN_COUNT, :TEXT_PREVIEW, :FILE_NAME, "
                                       ":LINE_NUMBER)"));
    } catch (...) {
        release();
        throw;
    }
}

KCTDumperSQLITE::~KCTDumperSQLITE()
{
    release();
}

void KCTDumperSQLITE::release()
{
    // The class-wide call statement is bound to this connection: a writer that
    // ends without flush must not leave it behind for the next one.
    KCTNodeDataFunctionCall::freePrepareStatement();
    delete _nodeQuery;
    _nodeQuery = nullptr;
    _db.close();
    _db = QSqlDatabase();
    QSqlDatabase::removeDatabase(_connectionName);
}

void KCTDumperSQLITE::runScript(const char* script)
{
    const QStringList pieces = QString::fromLatin1(script).split(QLatin1Char(';'));
    for (const QString& piece : pieces) {
        const QString statement = piece.trimmed();
        if (!statement.isEmpty())
            KCTSql::exec(_db, statement);
    }
}

void KCTDumperSQLITE::dumpNode(const KCTNode* node, int /*depth*/)
{
    if (!_nodeQuery)
        throw KException("Trace database is already closed");
    node->toSqlite(*_nodeQuery, _db);
}

void KCTDumperSQLITE::dumpFunctionTable(const Map_t& functions)
{
    QSqlQuery query(_db);
    KCTSql::prepare(query, QStringLiteral("REPLACE INTO CT_FUNCTIONS_TABLE (ID, FUNC_NAME, FUNC_SCOPE, FILE_NAME, "
                                          "LINE_NUMBER, CALL_COUNT, INCLUSIVE, EXCLUSIVE, MEMORY_USAGE) VALUES (:ID, "
                                          ":FUNC_NAME, :FUNC_SCOPE, :FILE_NAME, :LINE_NUMBER, :CALL_COUNT, "
                                          ":INCLUSIVE, :EXCLUSIVE, :MEMORY_USAGE)"));
    for (const auto& entry : functions)
        entry.second->toSqlite(query);
}

void KCTDumperSQLITE::dumpMetadata(const Metadata& metadata)
{
    QSqlQuery meta(_db);
    KCTSql::prepare(meta, QStringLiteral("REPLACE INTO CT_METADATA (ID, BUFFER_FULL) VALUES (NULL, :BUFFER_FULL)"));
    meta.bindValue(QStringLiteral(":BUFFER_FULL"), metadata.isFull ? 1 : 0);
    KCTSql::exec(meta);

    QSqlQuery property(_db);
    KCTSql::prepare(property, QStringLiteral("REPLACE INTO CT_PROPERTIES (PROPERTY_NAME, PROPERTY_VALUE) VALUES "
                                             "(:PROPERTY_NAME, :PROPERTY_VALUE)"));
    const auto flag = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    const std::pair<const char*, QString> rows[] = {{"BUFFER_FULL", flag(metadata.isFull)},
                                                    {"IS_LITE", flag(metadata.isLite)},
                                                    {"_POST", metadata._post},
                                                    {"_GET", metadata._get},
                                                    {"URL", metadata.url}};
    for (const auto& row : rows) {
        property.bindValue(QStringLiteral(":PROPERTY_NAME"), QString::fromLatin1(row.first));
        property.bindValue(QStringLiteral(":PROPERTY_VALUE"), row.second);
        KCTSql::exec(property);
    }
}

void KCTDumperSQLITE::flush()
{
    if (!_nodeQuery)
        throw KException("Trace database is already closed");
    runScript(CalltraceIndexSQL);
    KCTNodeDataFunctionCall::freePrepareStatement();
    delete _nodeQuery;
    _nodeQuery = nullptr;
    KCTSql::exec(_db, QStringLiteral("COMMIT"));
    _db.close();
}
