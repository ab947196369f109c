#ifndef TOOLBARROWSFLOOR_H
#define TOOLBARROWSFLOOR_H

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QString>

#include <sqlite3.h>

#include <cstdio>
#include <utility>

/// The floor the toolbar's recording rules set on a stored request: the rows
/// the toolbar keeps of one request (its request row, the lookup of its URL,
/// the processing breakdown, the function statistics, the super-global
/// samples and whatever else it stored), written again as they are, each
/// request in one transaction of its own, into a copy of the toolbar's
/// database (the same schema and indexes) in the store's journal mode (a
/// write-ahead log, synced at its checkpoints), through statements prepared once. The rows
/// are the last request a toolbar host stored; nothing else of the toolbar
/// runs, so the difference to the toolbar is its collection and injection.
class ToolbarRowsFloor
{
public:
    ToolbarRowsFloor() = default;
    ~ToolbarRowsFloor() { close(); }
    ToolbarRowsFloor(const ToolbarRowsFloor&) = delete;
    ToolbarRowsFloor& operator=(const ToolbarRowsFloor&) = delete;

    /// Takes the last request of the toolbar's database `source` and makes
    /// `target` a copy of that database to write it into, opened at the
    /// first write (in the process that writes). False (with a message on
    /// standard error) when either cannot be done.
    bool prepare(const QString& source, const QString& target)
    {
        close();
        _target = QFile::encodeName(target);
        QFile::remove(target);
        sqlite3* from = nullptr;
        const bool ok = sqlite3_open_v2(QFile::encodeName(source).constData(), &from, SQLITE_OPEN_READWRITE, nullptr)
                == SQLITE_OK
            && exec(from, "vacuum into '" + _target + "'") && readRows(from);
        if (!ok)
            std::fprintf(stderr, "the rows' floor: %s\n", from ? sqlite3_errmsg(from) : "cannot open the toolbar's database");
        sqlite3_close(from);
        return ok;
    }

    /// Writes the request's rows once more, in one transaction. False when the database refuses them.
    bool writeOne()
    {
        if (!_db && !open())
            return false;
        if (!step(_begin))
            return false;
        bool ok = bindAll(_urlLookup, _url, 0) && sqlite3_step(_urlLookup.statement) == SQLITE_ROW;
        sqlite3_reset(_urlLookup.statement);
        ok = ok && bindAll(_request, _request.rows[0], 0) && step(_request);
        const sqlite3_int64 id = sqlite3_last_insert_rowid(_db);
        for (Table& t : _tables) {
            for (const Row& row : t.rows)
                ok = ok && bindAll(t, row, id) && step(t);
        }
        return step(ok ? _commit : _rollback) && ok;
    }

    /// The rows of the request, for the benchmark's output.
    int rowCount() const
    {
        int n = 1;
        for (const Table& t : _tables)
            n += t.rows.size();
        return n;
    }

private:
    struct Value {
        int type = SQLITE_NULL;
        sqlite3_int64 integer = 0;
        double real = 0;
        QByteArray bytes;
    };
    typedef QList<Value> Row;
    struct Table {
        QByteArray name;
        QList<QByteArray> columns; // without the row id
        int requestColumn = -1;    // bound to the new request's id
        QList<Row> rows;
        sqlite3_stmt* statement = nullptr;
    };

    void close()
    {
        for (Table* t : allTables()) {
            sqlite3_finalize(t->statement);
            t->statement = nullptr;
        }
        for (Table* t : {&_urlLookup, &_begin, &_commit, &_rollback}) {
            sqlite3_finalize(t->statement);
            t->statement = nullptr;
        }
        sqlite3_close(_db);
        _db = nullptr;
    }
    QList<Table*> allTables()
    {
        QList<Table*> all{&_request};
        for (Table& t : _tables)
            all << &t;
        return all;
    }

    static bool exec(sqlite3* db, const QByteArray& sql)
    {
        return sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    static QList<Row> select(sqlite3* db, const QByteArray& sql, QList<QByteArray>* columns)
    {
        QList<Row> rows;
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &s, nullptr) != SQLITE_OK)
            return rows;
        if (columns) {
            columns->clear();
            for (int c = 0; c < sqlite3_column_count(s); ++c)
                *columns << QByteArray(sqlite3_column_name(s, c));
        }
        while (sqlite3_step(s) == SQLITE_ROW) {
            Row row;
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                Value v;
                v.type = sqlite3_column_type(s, c);
                v.integer = sqlite3_column_int64(s, c);
                v.real = sqlite3_column_double(s, c);
                if (v.type == SQLITE_TEXT || v.type == SQLITE_BLOB)
                    v.bytes = QByteArray(static_cast<const char*>(sqlite3_column_blob(s, c)), sqlite3_column_bytes(s, c));
                row << v;
            }
            rows << row;
        }
        sqlite3_finalize(s);
        return rows;
    }

    // The last request's row without its id, the hash of its URL, and the
    // rows of every other table that names it.
    bool readRows(sqlite3* db)
    {
        const QList<Row> last = select(db, "select max(id) from reqbar_requests", nullptr);
        if (last.isEmpty() || last[0][0].type != SQLITE_INTEGER)
            return false;
        const QByteArray id = QByteArray::number(last[0][0].integer);
        _request = Table{"reqbar_requests", {}, -1, {}, nullptr};
        _request.rows = select(db, "select * from reqbar_requests where id = " + id, &_request.columns);
        if (_request.rows.size() != 1 || _request.columns.value(0) != "id")
            return false;
        _request.columns.removeFirst();
        _request.rows[0].removeFirst();
        const QList<Row> url = select(db, "select u.url_hash from reqbar_requests_urls u join reqbar_requests r "
                                          "on r.url_id = u.id where r.id = " + id, nullptr);
        if (url.size() != 1)
            return false;
        _url = url[0];
        _tables.clear();
        const QList<Row> names = select(db, "select m.name from sqlite_master m where m.type = 'table' and exists "
                                            "(select 1 from pragma_table_info(m.name) where name = 'request_id') "
                                            "order by m.name", nullptr);
        for (const Row& name : names) {
            Table t;
            t.name = name[0].bytes;
            t.rows = select(db, "select * from " + t.name + " where request_id = " + id, &t.columns);
            if (t.rows.isEmpty())
                continue;
            // An own row id goes; the request's id is bound anew.
            if (t.columns.value(0) == "id") {
                t.columns.removeFirst();
                for (Row& row : t.rows)
                    row.removeFirst();
            }
            t.requestColumn = t.columns.indexOf("request_id");
            _tables << t;
        }
        return true;
    }

    bool open()
    {
        const bool ok = sqlite3_open_v2(_target.constData(), &_db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK
            && exec(_db, "pragma journal_mode = wal") && exec(_db, "pragma synchronous = normal") && prepareStatements();
        if (!ok) {
            std::fprintf(stderr, "the rows' floor: %s\n", _db ? sqlite3_errmsg(_db) : "cannot open its database");
            close();
        }
        return ok;
    }

    bool prepareStatements()
    {
        for (Table* t : allTables()) {
            QByteArray sql = "insert into " + t->name + " (" + t->columns.join(", ") + ") values (";
            for (int c = 0; c < t->columns.size(); ++c)
                sql += c ? ", ?" : "?";
            sql += ")";
            if (sqlite3_prepare_v3(_db, sql.constData(), -1, SQLITE_PREPARE_PERSISTENT, &t->statement, nullptr) != SQLITE_OK)
                return false;
        }
        for (const auto& statement : {std::make_pair(&_urlLookup, "select id from reqbar_requests_urls where url_hash = ?"),
                                      std::make_pair(&_begin, "begin immediate"), std::make_pair(&_commit, "commit"),
                                      std::make_pair(&_rollback, "rollback")}) {
            if (sqlite3_prepare_v3(_db, statement.second, -1, SQLITE_PREPARE_PERSISTENT, &statement.first->statement,
                                   nullptr)
                != SQLITE_OK)
                return false;
        }
        return true;
    }

    static bool bindAll(const Table& t, const Row& row, sqlite3_int64 requestId)
    {
        for (int c = 0; c < row.size(); ++c) {
            const Value& v = row[c];
            sqlite3_stmt* s = t.statement;
            int rc;
            if (c == t.requestColumn)
                rc = sqlite3_bind_int64(s, c + 1, requestId);
            else if (v.type == SQLITE_INTEGER)
                rc = sqlite3_bind_int64(s, c + 1, v.integer);
            else if (v.type == SQLITE_FLOAT)
                rc = sqlite3_bind_double(s, c + 1, v.real);
            else if (v.type == SQLITE_TEXT)
                rc = sqlite3_bind_text(s, c + 1, v.bytes.constData(), v.bytes.size(), SQLITE_STATIC);
            else if (v.type == SQLITE_BLOB)
                rc = sqlite3_bind_blob(s, c + 1, v.bytes.constData(), v.bytes.size(), SQLITE_STATIC);
            else
                rc = sqlite3_bind_null(s, c + 1);
            if (rc != SQLITE_OK)
                return false;
        }
        return true;
    }
    static bool step(const Table& t)
    {
        const bool done = sqlite3_step(t.statement) == SQLITE_DONE;
        sqlite3_reset(t.statement);
        return done;
    }

    QByteArray _target;
    sqlite3* _db = nullptr;
    Table _request;
    Table _urlLookup, _begin, _commit, _rollback; // statements without rows
    Row _url;
    QList<Table> _tables;
};

#endif // TOOLBARROWSFLOOR_H
