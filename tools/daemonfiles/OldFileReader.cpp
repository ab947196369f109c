/*
 * Copies chosen tables of an SQLite file onto a stream, in a process that takes on the file's user
 * before it opens anything. The command sends a magic mark, reads a request from standard input,
 * and then opens, locks and reads the database through one connection. Rows go out as they are
 * read, so a failure may follow data already sent, and only the closing done record says that
 * everything arrived. After a full read the process stays, keeping its write lock, until standard
 * input ends.
 */
#include "OldFileReader.h"

#include "KDbUntrustedFile.h"
#include "KFileUtils.h"
#include "KReaderProcess.h"
#include "QuotedNames.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unistd.h>

namespace DaemonFiles
{
namespace
{
using Clock = std::chrono::steady_clock;

/// The request's size at most: root's own, from the installation's schema.
const quint32 MaxRequest = 16u << 20;

/// One read's connection, its first failure said once onto the stream.
class Reader
{
public:
    // The deadline starts here and covers opening and all the tables together, not each one. The
    // limits are kept by reference and must outlive the reader.
    Reader(RowStream::Writer& out, const ReadLimits& limits)
        : _out(out), _limits(limits), _deadline{Clock::now() + std::chrono::milliseconds(limits.deadlineMs)}
    {
    }

    bool open(const QByteArray& file, HeldDatabase* held)
    {
        // Read-write, so that a hot journal of its user's is rolled back, as
        // that user, in its own folder; never made.
        const int code =
            sqlite3_open_v2(file.constData(), &held->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
        // SQLite usually hands out a handle even when opening fails. It is stored before the test
        // so that its owner closes it and fail can ask it for the message.
        _db = held->db;
        if (code != SQLITE_OK)
            return fail(code);
        // Set up before the first statement, so that the protections, the size limit and the
        // deadline already hold when the file's content is first parsed.
        sqlite3_extended_result_codes(_db, 1);
        KDbUntrustedFile::defend(_db);
        sqlite3_limit(_db, SQLITE_LIMIT_LENGTH, int(RowStream::MaxValue));
        // A lock held by another process is waited for this long before SQLITE_BUSY ends the read.
        sqlite3_busy_timeout(_db, _limits.busyMs);
        KDbUntrustedFile::holdTo(_db, &_deadline);
        // The chain stops at the first failure, which exec has already put on the stream. The
        // locking mode has to come before the transaction, since SQLite settles how it shares a
        // write-ahead log when it first accesses it.
        return exec("PRAGMA cell_size_check=ON") &&
               // Its locks on the file itself, never let go: a write-ahead
               // log's write lock would otherwise live in the shared-memory
               // file beside this name alone, which a writer that opens the
               // database's own name does not share.
               exec("PRAGMA locking_mode=EXCLUSIVE") &&
               // The write lock, held until the process ends: it reads the
               // file's first page (no database: said here) and rolls a hot
               // journal back.
               exec("BEGIN IMMEDIATE");
    }

    // Sends one table as absent, or as present with its columns, rows and an end mark. An absent
    // table is a success; false means that a failure has been said and nothing more may follow.
    bool table(const RowStream::Table& table)
    {
        // SQLite compares table names without regard to ASCII case, so the lookup does the same.
        sqlite3_stmt* statement = prepare(
            "SELECT sql FROM main.sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE ORDER BY rowid");
        if (!statement)
            return false;
        sqlite3_bind_text(statement, 1, table.name.constData(), table.name.size(), SQLITE_TRANSIENT);
        int code = sqlite3_step(statement);
        bool plain = false;
        if (code == SQLITE_ROW) {
            const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            // A virtual table is no table of rows: its module would run.
            plain = sql && sqlite3_strnicmp(sql, "CREATE VIRTUAL", 14) != 0;
            // The first row is enough. Its code is set to SQLITE_DONE so that a row found and no
            // row both pass the check below, which then catches real errors only.
            code = SQLITE_DONE;
        }
        sqlite3_finalize(statement);
        if (code != SQLITE_DONE)
            return fail(code);
        // A view or a virtual table of that name is reported as absent too.
        if (!plain) {
            _out.absent();
            return true;
        }
        // Its plain columns (no generated one) that root asks for.
        statement = prepare("SELECT name FROM pragma_table_xinfo(?1) WHERE hidden = 0");
        if (!statement)
            return false;
        sqlite3_bind_text(statement, 1, table.name.constData(), table.name.size(), SQLITE_TRANSIENT);
        // Marks are kept by position in the request, so the columns go out in the order asked for,
        // whatever their order in the file.
        std::vector<bool> there(size_t(table.columns.size()), false);
        while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
            const char* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            for (int c = 0; name && c < table.columns.size(); ++c)
                if (sqlite3_stricmp(name, table.columns.at(c).constData()) == 0)
                    there[size_t(c)] = true;
        }
        sqlite3_finalize(statement);
        if (code != SQLITE_DONE)
            return fail(code);
        // If id, name and state are asked for and the file has only state and id, the positions
        // are 0 and 2 and the query selects id, then state.
        std::vector<quint32> columns;
        QByteArray select;
        for (int c = 0; c < table.columns.size(); ++c) {
            if (!there[size_t(c)])
                continue;
            columns.push_back(quint32(c));
            select += (select.isEmpty() ? "SELECT " : ", ") + sqlQuoted(table.columns.at(c));
        }
        // The positions go out before any row, as the values that follow carry no column names.
        _out.present(columns);
        // With none of the columns there, no query is built; the table is sent as present, without
        // rows.
        if (!columns.empty()) {
            statement = prepare(select + " FROM main." + sqlQuoted(table.name));
            if (!statement)
                return false;
            // Rows come in whatever order SQLite yields them, as the query asks for none.
            while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
                _out.rowStart();
                for (int c = 0; c < int(columns.size()); ++c)
                    value(statement, c);
            }
            // The statement is finalized before the code is judged; SQLite's message for the
            // failed step is still there for fail to read.
            sqlite3_finalize(statement);
            if (code != SQLITE_DONE)
                return fail(code);
        }
        _out.tableEnd();
        return true;
    }

    /// What else the file holds, by kind, name and statement (cut at the
    /// stream's limits).
    bool extras()
    {
        // The escape makes the underscore literal: "sqlite_sequence" is left out, while "sqlites"
        // stays in. The tables that were asked for are listed here as well.
        sqlite3_stmt* statement =
            prepare("SELECT type, name, sql FROM main.sqlite_master WHERE name NOT LIKE 'sqlite!_%' ESCAPE '!' "
                    "ORDER BY rowid");
        if (!statement)
            return false;
        struct Extra
        {
            char kind;
            QByteArray name;
            QByteArray sql;
        };
        // Collected first, because the stream wants their number before the entries.
        std::vector<Extra> found;
        int code;
        while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
            const char* type = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            const QByteArray kind = type ? QByteArray(type) : QByteArray();
            const char mark = kind == "table" ? 't' : kind == "view" ? 'v' : kind == "index" ? 'i' : kind == "trigger" ? 'r' : 0;
            if (mark == 0)
                continue;
            // Tested before adding, so exactly MaxExtras entries pass and one more ends the read.
            if (found.size() >= RowStream::MaxExtras) {
                sqlite3_finalize(statement);
                _out.fail('o', "it holds more than " + QByteArray::number(RowStream::MaxExtras) +
                                   " tables, views, indexes and triggers");
                return false;
            }
            // The pointer is fetched before the size, the order SQLite advises. Working by size
            // keeps bytes after a NUL, and the cut may fall inside a multi-byte character. A NULL
            // column gives an empty array.
            const auto text = [&](int column, quint32 limit) {
                const char* bytes = reinterpret_cast<const char*>(sqlite3_column_blob(statement, column));
                const int size = sqlite3_column_bytes(statement, column);
                return bytes ? QByteArray(bytes, int(qMin(quint32(size), limit))) : QByteArray();
            };
            found.push_back({mark, text(1, RowStream::MaxName), text(2, RowStream::MaxSql)});
        }
        sqlite3_finalize(statement);
        if (code != SQLITE_DONE)
            return fail(code);
        _out.extras(quint32(found.size()));
        for (const Extra& extra : found)
            _out.extra(extra.kind, extra.name, extra.sql);
        return true;
    }

private:
    // On null the failure is already on the stream, so callers just return false and must not say
    // it again.
    sqlite3_stmt* prepare(const QByteArray& sql)
    {
        sqlite3_stmt* statement = nullptr;
        const int code = sqlite3_prepare_v2(_db, sql.constData(), sql.size(), &statement, nullptr);
        if (code != SQLITE_OK) {
            sqlite3_finalize(statement);
            fail(code);
            return nullptr;
        }
        return statement;
    }

    bool exec(const char* sql)
    {
        const int code = sqlite3_exec(_db, sql, nullptr, nullptr, nullptr);
        return code == SQLITE_OK || fail(code);
    }

    void value(sqlite3_stmt* statement, int column)
    {
        // The type is asked before any value is fetched, since a fetch may convert the value and
        // leave its type undefined. SQLite types each value, not the column, so rows of one table
        // can differ here.
        switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            _out.integer(sqlite3_column_int64(statement, column));
            break;
        case SQLITE_FLOAT:
            _out.real(sqlite3_column_double(statement, column));
            break;
        case SQLITE_TEXT: {
            // Fetching the text first makes the byte count that of its UTF-8 form. The count, not
            // a terminator, sets the length, so a NUL inside the text is sent too.
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            _out.text(text, quint32(sqlite3_column_bytes(statement, column)));
            break;
        }
        case SQLITE_BLOB: {
            const char* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
            _out.blob(bytes, quint32(sqlite3_column_bytes(statement, column)));
            break;
        }
        default:
            _out.null();
        }
    }

    /// Says why SQLite's result `code` ended the read; always false.
    bool fail(int code)
    {
        // Without a handle, as when SQLite had no memory for one, the general text for the code
        // has to do.
        const QByteArray message = _db ? QByteArray(sqlite3_errmsg(_db)) : QByteArray(sqlite3_errstr(code));
        // Extended codes keep the primary one in their low byte: 517, a kind of busy, becomes 5,
        // SQLITE_BUSY.
        switch (code & 0xff) {
        case SQLITE_NOTADB:
            _out.fail('n', "it is not a database");
            break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            _out.fail('b', "another process holds a lock on it");
            break;
        case SQLITE_CORRUPT:
            _out.fail('d', "it is damaged: " + message);
            break;
        case SQLITE_INTERRUPT:
            // The flag tells a stop by the deadline from any other interruption. The limit is said
            // in whole seconds, so 2500 ms would read as 2 s.
            _out.fail('o', _deadline.passed ? "its read was stopped after " +
                                                  QByteArray::number(_limits.deadlineMs / 1000) +
                                                  " s, the reader's limit"
                                            : message);
            break;
        case SQLITE_READONLY:
            _out.fail('o', "its user may not write it, which the lock its reader holds needs");
            break;
        case SQLITE_NOMEM:
            _out.fail('o', "its reader ran out of memory");
            break;
        case SQLITE_TOOBIG:
            _out.fail('o', "a value in it is larger than " + QByteArray::number(RowStream::MaxValue >> 20) + " MiB");
            break;
        case SQLITE_CANTOPEN: {
            // The system's own reason, such as a denied permission, is added when SQLite recorded
            // one; 0 means it has none.
            const int error = _db ? sqlite3_system_errno(_db) : 0;
            _out.fail('o', "it cannot be opened as its user" +
                               (error ? ": " + QByteArray(std::strerror(error)) : QByteArray()));
            break;
        }
        default:
            _out.fail('o', message);
        }
        return false;
    }

    RowStream::Writer& _out;
    const ReadLimits& _limits;
    KDbUntrustedFile::Deadline _deadline;
    sqlite3* _db = nullptr;
};


// Takes plain unsigned numbers: "33" passes, while "+33" is refused although toUInt would read it
// as 33. Empty or too large text fails as well.
bool number(const char* text, uint* value)
{
    bool ok = false;
    const QByteArray word(text);
    *value = word.toUInt(&ok);
    return ok && !word.startsWith('+') && !word.startsWith('-');
}
} // namespace

HeldDatabase::~HeldDatabase()
{
    // Closing a null handle does nothing, so this also holds when no database was ever opened.
    sqlite3_close_v2(db);
}

// On success the transaction is still open, so the lock lasts as long as the held object keeps its
// connection. On false the stream already holds the reason and gets no done record.
bool readDatabase(const QByteArray& file, const QList<RowStream::Table>& tables, RowStream::Writer& out,
                  HeldDatabase* held, const ReadLimits& limits)
{
    Reader reader(out, limits);
    if (!reader.open(file, held))
        return false;
    for (const RowStream::Table& table : tables)
        if (!reader.table(table))
            return false;
    if (!reader.extras())
        return false;
    out.done();
    return true;
}

int readDatabaseCommand(int argc, char** argv)
{
    RowStream::Writer out(STDOUT_FILENO);
    // First, so that root tells a reader that failed from one that never ran.
    out.magic();
    // Sent at once, so that the mark is out even if a later step ends the process.
    out.flush();
    KReaderProcess::limit();
    uint uid = 0;
    uint gid = 0;
    // The word after the program name selects this command, so uid, gid and file are arguments 2
    // to 4 and the count is 5.
    if (argc != 5 || !number(argv[2], &uid) || !number(argv[3], &gid)) {
        out.fail('o', "usage: daemonfiles read-database <uid> <gid> <file>");
        out.flush();
        return 1;
    }
    // Before anything is opened: the file is parsed with that user's rights.
    if (::geteuid() != uid || ::getegid() != gid) {
        // Skipped when the process already runs with both ids. A positive result is an errno and
        // is put into words; any other failure is said without a reason.
        const int error = KReaderProcess::become(uid, gid);
        if (error != 0) {
            out.fail('o', "its reader cannot become uid " + QByteArray::number(uid) +
                              (error > 0 ? ": " + QByteArray(std::strerror(error)) : QByteArray()));
            out.flush();
            return 1;
        }
    }
    if (::chdir("/") != 0) {
        // Nothing is opened by a relative name.
    }
    // The request starts with its length, lowest byte first: the bytes 10 02 00 00 in hexadecimal
    // give 0x210, so 528 bytes follow.
    char lengthBytes[4];
    quint32 length = 0;
    QByteArray request;
    QList<RowStream::Table> tables;
    if (KFileUtils::readFully(STDIN_FILENO, lengthBytes, 4)) {
        for (int i = 3; i >= 0; --i)
            length = (length << 8) | uchar(lengthBytes[i]);
        // Capped before allocating, so a huge length costs 16 MiB at most before the test below
        // refuses it.
        request.resize(int(qMin(length, MaxRequest)));
    }
    // The length is judged first, so nothing of an oversized request is read; after that exactly
    // the announced bytes must arrive and decode.
    if (length > MaxRequest || !KFileUtils::readFully(STDIN_FILENO, request.data(), size_t(request.size())) ||
        !RowStream::decodeRequest(request, &tables)) {
        out.fail('o', "its reader had no request");
        out.flush();
        return 1;
    }
    // Never deleted here: its destructor would close the connection and with it drop the lock.
    HeldDatabase* held = new HeldDatabase;
    const bool whole = readDatabase(QByteArray(argv[4]), tables, out, held);
    // The flush stands first so that a failed read's reason is sent as well before the process
    // ends.
    if (!out.flush() || !whole)
        ::_exit(1);
    // The lock held until root lets go (or ends): standard input's end.
    for (;;) {
        // Bytes that still arrive are ignored. An interrupted read is tried again, and any other
        // error counts as the end of input.
        char byte;
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    // Without closing the database: its journal or log stays as it is.
    ::_exit(0);
}
} // namespace DaemonFiles
