#include "KReqbarStatements.h"

#include "KException.h"

#include <sqlite3.h>

KReqbarStatements::~KReqbarStatements()
{
    clear();
}

void KReqbarStatements::use(sqlite3* db)
{
    if (db != _db)
        clear();
    _db = db;
}

void KReqbarStatements::clear()
{
    for (sqlite3_stmt* statement : qAsConst(_statements))
        sqlite3_finalize(statement);
    _statements.clear();
    _db = nullptr;
}

sqlite3_stmt* KReqbarStatements::statement(const char* sql, const char* what)
{
    if (!_db)
        throw KException(QStringLiteral("Cannot write the toolbar's %1: no database").arg(QLatin1String(what)));
    const auto kept = _statements.constFind(sql);
    if (kept != _statements.constEnd())
        return kept.value();
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v3(_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr)
        != SQLITE_OK) {
        sqlite3_finalize(prepared);
        throw KException(
            QStringLiteral("Cannot write the toolbar's %1: %2").arg(QLatin1String(what), QString::fromUtf8(sqlite3_errmsg(_db))));
    }
    _statements.insert(sql, prepared);
    return prepared;
}

void KReqbarStatements::fail(sqlite3_stmt* statement, const char* what) const
{
    const QString error = QString::fromUtf8(sqlite3_errmsg(_db));
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    throw KException(QStringLiteral("Cannot write the toolbar's %1: %2").arg(QLatin1String(what), error));
}

bool KReqbarStatements::run(const char* sql, Values values, const char* what, qint64* first)
{
    sqlite3_stmt* s = statement(sql, what);
    // The values' bytes live until the statement has run (the caller's list).
    int index = 0;
    for (const Value& value : values) {
        ++index;
        int rc;
        switch (value.kind()) {
        case Value::Null:
            rc = sqlite3_bind_null(s, index);
            break;
        case Value::Integer:
            rc = sqlite3_bind_int64(s, index, value.integer());
            break;
        case Value::Real:
            rc = sqlite3_bind_double(s, index, value.real());
            break;
        case Value::Text:
            rc = sqlite3_bind_text(s, index, value.bytes().constData(), value.bytes().size(), SQLITE_STATIC);
            break;
        case Value::Blob:
        default:
            rc = sqlite3_bind_blob(s, index, value.bytes().constData(), value.bytes().size(), SQLITE_STATIC);
            break;
        }
        if (rc != SQLITE_OK)
            fail(s, what);
    }
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        fail(s, what);
    if (rc == SQLITE_ROW && first)
        *first = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_ROW;
}

QList<QByteArray> KReqbarStatements::firstColumn(const char* sql, const char* what)
{
    sqlite3_stmt* s = statement(sql, what);
    QList<QByteArray> rows;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const char* data = static_cast<const char*>(sqlite3_column_blob(s, 0));
        rows << QByteArray(data, sqlite3_column_bytes(s, 0));
    }
    if (rc != SQLITE_DONE)
        fail(s, what);
    sqlite3_reset(s);
    return rows;
}

qint64 KReqbarStatements::lastInsertId() const
{
    return _db ? sqlite3_last_insert_rowid(_db) : 0;
}
