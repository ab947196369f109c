#include "NCAStoreReadDb.h"

#include "KDbStoreVfs.h"
#include "KDbUntrustedFile.h"
#include "NCAStoreReadRequests.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;
using NCAStoreReadAnswer::Answer;

struct Bind
{
    enum Kind
    {
        Integer,
        Text,
        Null
    };
    const char* name;
    Kind kind;
    int64_t integer = 0;
    std::string text;
};

Bind integer(const char* name, int64_t value)
{
    return Bind{name, Bind::Integer, value, std::string()};
}
Bind text(const char* name, const std::string& value)
{
    return Bind{name, Bind::Text, 0, value};
}
Bind null(const char* name)
{
    return Bind{name, Bind::Null, 0, std::string()};
}

/// The folder of the database `file`, where its journal files are made.
std::string folderOf(const std::string& file)
{
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash ? slash : 1);
}

/// One connection to the request's database, its failure kept in one sentence.
class Store
{
public:
    Store(const std::string& file, bool write, bool throughStoreVfs, const NCAStoreReadDb::Limits& limits)
        : _file(file), _deadline{Clock::now() + std::chrono::milliseconds(limits.deadlineMs)},
          _limitMs(limits.deadlineMs)
    {
        KDbStoreVfs::takeRefusal();
        const int flags = write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
        const char* vfs = throughStoreVfs && !write ? KDbStoreVfs::name() : nullptr;
        if (sqlite3_open_v2(file.c_str(), &_db, flags, vfs) != SQLITE_OK) {
            fail();
            return;
        }
        KDbUntrustedFile::defend(_db);
        sqlite3_busy_timeout(_db, limits.busyMs);
        KDbUntrustedFile::holdTo(_db, &_deadline);
    }
    ~Store() { sqlite3_close_v2(_db); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    bool failed() const { return !_failure.empty(); }
    const std::string& failure() const { return _failure; }
    /// The failure is the database's lock, held by another connection for
    /// the whole busy time-out.
    bool busy() const { return _busy; }

    bool exec(const char* sql)
    {
        if (failed())
            return false;
        if (sqlite3_exec(_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
            return true;
        fail();
        return false;
    }

    /// Runs the statement: its first column's integer when it gives a row.
    bool run(const char* sql, const std::vector<Bind>& binds, int64_t* first = nullptr)
    {
        return run(sql, binds, [&first](sqlite3_stmt* statement) {
            if (first) {
                *first = sqlite3_column_int64(statement, 0);
                first = nullptr;
            }
            return true;
        });
    }

    /// Runs the statement, `each` on every row it gives until it answers false.
    template <typename EachRow>
    bool run(const char* sql, const std::vector<Bind>& binds, EachRow each)
    {
        if (failed())
            return false;
        sqlite3_stmt* statement = nullptr;
        bool ok = sqlite3_prepare_v2(_db, sql, -1, &statement, nullptr) == SQLITE_OK;
        for (const Bind& bind : binds) {
            const int at = ok ? sqlite3_bind_parameter_index(statement, bind.name) : 0;
            if (at == 0) {
                ok = false;
                break;
            }
            const int rc = bind.kind == Bind::Integer ? sqlite3_bind_int64(statement, at, bind.integer)
                           : bind.kind == Bind::Text  ? sqlite3_bind_text(statement, at, bind.text.data(),
                                                                          int(bind.text.size()), SQLITE_TRANSIENT)
                                                      : sqlite3_bind_null(statement, at);
            ok = rc == SQLITE_OK;
            if (!ok)
                break;
        }
        int rc = SQLITE_DONE;
        if (ok) {
            while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
                if (!each(statement)) {
                    sqlite3_finalize(statement);
                    return false;
                }
            }
        }
        if (ok && rc == SQLITE_DONE) {
            _changes += sqlite3_changes64(_db);
            sqlite3_finalize(statement);
            return true;
        }
        fail();
        sqlite3_finalize(statement);
        return false;
    }

    int64_t changes() const { return _changes; }
    /// The rows the last statement changed.
    int64_t lastChanges() const { return _db ? sqlite3_changes64(_db) : 0; }

    /// Fails the request with the reason given.
    void failWith(const std::string& reason)
    {
        if (!failed())
            _failure = reason;
    }

private:
    void fail()
    {
        if (failed())
            return;
        const std::string refusal = KDbStoreVfs::takeRefusal().toStdString();
        const int code = _db ? sqlite3_extended_errcode(_db) : SQLITE_NOMEM;
        if (!refusal.empty()) {
            _failure = refusal;
        } else if (_deadline.passed) {
            _failure = "stopped after " + std::to_string(_limitMs / 1000) + " s, the reader's limit";
        } else if (_db == nullptr) {
            _failure = "out of memory";
        } else if (code == SQLITE_READONLY_DIRECTORY) {
            // A rollback journal, or a write-ahead log and its shared memory
            // that no connection holds, are files the reader must make there.
            _failure = "the user " + std::to_string(::geteuid()) + " cannot make the journal files of " + _file +
                       " in " + folderOf(_file);
        } else {
            _failure = sqlite3_errmsg(_db);
            _busy = (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED;
        }
    }

    std::string _file;
    sqlite3* _db = nullptr;
    KDbUntrustedFile::Deadline _deadline;
    int _limitMs;
    int64_t _changes = 0;
    bool _busy = false;
    std::string _failure;
};

Answer failure(const std::string& reason)
{
    Answer answer;
    answer.reason = reason;
    return answer;
}

Answer failure(const Store& store)
{
    Answer answer = failure(store.failure());
    answer.busy = store.busy();
    return answer;
}

Answer counted(int64_t count)
{
    Answer answer;
    answer.ok = true;
    answer.count = count;
    return answer;
}

/// Decimal, an optional minus, at most 18 digits.
bool toInteger(const std::string& word, int64_t& value)
{
    const bool negative = !word.empty() && word[0] == '-';
    const size_t from = negative ? 1 : 0;
    if (word.size() == from || word.size() - from > 18)
        return false;
    int64_t n = 0;
    for (size_t i = from; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9')
            return false;
        n = n * 10 + (word[i] - '0');
    }
    value = negative ? -n : n;
    return true;
}

Answer countRoutes(const std::vector<std::string>& request, const char* sql, bool withType, bool inStoreFolder,
                   const NCAStoreReadDb::Limits& limits)
{
    int64_t minTime = 0;
    if (request.size() != 3 || !toInteger(request[2], minTime))
        return failure("usage: " + request[0] + " <file> <min time>");
    Store store(request[1], false, inStoreFolder, limits);
    std::vector<Bind> binds{integer(":min_time", minTime)};
    if (withType)
        binds.push_back(integer(":resource_type", NCAStoreReadRequests::RouteResourceType));
    int64_t count = 0;
    if (!store.run(sql, binds, &count))
        return failure(store);
    return counted(count);
}

/// A rollback journal is a file the change makes beside the database. In a
/// folder the reader's user may not write (root's database directory, whose
/// databases the web server's group may write) none can be made there: the
/// journal is then kept in memory, and no page of the change is written
/// before its commit, so that the change still lands whole or not at all
/// unless the reader is killed during the commit's own few writes. A
/// write-ahead log is left as it is: it needs its files either way.
bool journalWhereItCanBeKept(Store& store, const std::string& file)
{
    if (::access(folderOf(file).c_str(), W_OK | X_OK) == 0)
        return true;
    std::string mode;
    if (!store.run("PRAGMA journal_mode", {}, [&mode](sqlite3_stmt* statement) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            mode = text ? reinterpret_cast<const char*>(text) : "";
            return true;
        }))
        return false;
    if (mode == "wal")
        return true;
    return store.exec("PRAGMA cache_spill=OFF") && store.exec("PRAGMA journal_mode=MEMORY");
}

/// `change` in one transaction, its answer once committed.
template <typename Change>
Answer inTransaction(const std::string& file, const NCAStoreReadDb::Limits& limits, Change change)
{
    // A write opens the file as SQLite does: a FIFO there would hold it
    // until the limit, a link lead elsewhere.
    struct stat info;
    if (::lstat(file.c_str(), &info) != 0)
        return failure(file + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return failure(file + " is not a plain file");
    Store store(file, true, false, limits);
    // What the request keeps for itself stays in memory: no file of its own.
    if (!store.exec("PRAGMA temp_store=MEMORY") || !journalWhereItCanBeKept(store, file) ||
        !store.exec("BEGIN IMMEDIATE"))
        return failure(store);
    int64_t count = 0;
    if (!change(store, count) || !store.exec("COMMIT"))
        return failure(store);
    return counted(count);
}

/// The statements of one trace id in one transaction for all ids.
template <typename PerTrace>
Answer changeTraces(const std::string& file, const std::vector<std::string>& ids, const NCAStoreReadDb::Limits& limits,
                    PerTrace perTrace)
{
    return inTransaction(file, limits, [&](Store& store, int64_t& count) {
        for (const std::string& id : ids)
            if (!perTrace(store, id))
                return false;
        count = store.changes();
        return true;
    });
}

Answer readTokens(const std::vector<std::string>& request, bool inStoreFolder, const NCAStoreReadDb::Limits& limits)
{
    namespace R = NCAStoreReadRequests;
    using NCAStoreReadAnswer::Field;
    if (request.size() != 2)
        return failure("usage: " + request[0] + " <file>");
    Store store(request[1], false, inStoreFolder, limits);
    Answer answer;
    const auto text = [](sqlite3_stmt* statement, int column) {
        const unsigned char* bytes = sqlite3_column_text(statement, column);
        return Field::bytes(bytes ? std::string(reinterpret_cast<const char*>(bytes),
                                                size_t(sqlite3_column_bytes(statement, column)))
                                  : std::string());
    };
    const auto flag = [](sqlite3_stmt* statement, int column) {
        return Field::number(sqlite3_column_int64(statement, column) != 0 ? 1 : 0);
    };
    const bool read = store.run(R::ReqbarTokensSql, {}, [&](sqlite3_stmt* statement) {
        if (answer.rows.size() == NCAStoreReadAnswer::MaxRows) {
            store.failWith("more than " + std::to_string(NCAStoreReadAnswer::MaxRows) + " tokens");
            return false;
        }
        answer.rows.push_back({Field::number(sqlite3_column_int64(statement, 0)), text(statement, 1),
                               text(statement, 2), flag(statement, 3), flag(statement, 4), text(statement, 5),
                               text(statement, 6), Field::number(sqlite3_column_int64(statement, 7))});
        return true;
    });
    if (!read)
        return failure(store);
    answer.ok = true;
    answer.hasRows = true;
    answer.count = int64_t(answer.rows.size());
    return answer;
}

Answer trimToolbarStore(const std::vector<std::string>& request, const NCAStoreReadDb::Limits& limits)
{
    namespace R = NCAStoreReadRequests;
    int64_t keep = 0;
    if (request.size() != 3 || !toInteger(request[2], keep) || keep < 0)
        return failure("usage: " + request[0] + " <file> <URLs to keep>");
    return inTransaction(request[1], limits, [&](Store& store, int64_t& removed) {
        if (!store.exec(R::ReqbarOldRequestsTableSql) || !store.run(R::ReqbarOldRequestsSql, {integer(":keep", keep)}))
            return false;
        // Nothing to remove: the store is left as it was.
        if (store.lastChanges() == 0)
            return true;
        for (const char* table : R::ReqbarRequestTables)
            if (!store.run((std::string("delete from ") + table + R::ReqbarRequestRowsWhere).c_str(), {}))
                return false;
        if (!store.run(R::ReqbarRequestsSql, {}))
            return false;
        removed = store.lastChanges();
        return store.run(R::ReqbarBacktracesSql, {});
    });
}
} // namespace

Answer NCAStoreReadDb::run(const std::vector<std::string>& request, bool inStoreFolder, const Limits& limits)
{
    namespace R = NCAStoreReadRequests;
    const std::string name = request.empty() ? std::string() : request[0];
    if (name == R::MonitorRoutes)
        return countRoutes(request, R::MonitorRoutesSql, false, inStoreFolder, limits);
    if (name == R::UrlScopeRoutes)
        return countRoutes(request, R::UrlScopeRoutesSql, true, inStoreFolder, limits);
    if (name == R::DeleteTraceRows) {
        if (request.size() < 3)
            return failure("usage: " + name + " <file> <trace id>...");
        return changeTraces(request[1], {request.begin() + 2, request.end()}, limits,
                            [](Store& store, const std::string& id) {
                                return store.run(R::DeleteTraceRowSql, {text(":trace_id", id)});
                            });
    }
    if (name == R::ForgetTraceEvents) {
        if (request.size() < 4)
            return failure("usage: " + name + " <file> <dump base> <trace id>...");
        const std::string base = request[2];
        return changeTraces(request[1], {request.begin() + 3, request.end()}, limits,
                            [&base](Store& store, const std::string& id) {
                                return store.run(R::ForgetTraceDumpSql,
                                                 {null(":new_value"), text(":tracer_dump_file", base + '/' + id)}) &&
                                       store.run(R::ForgetTraceEventSql, {text(":tracer_event_num", id)});
                            });
    }
    if (name == R::ReqbarTokens)
        return readTokens(request, inStoreFolder, limits);
    if (name == R::ReqbarCleanup)
        return trimToolbarStore(request, limits);
    return failure("unknown request \"" + name + "\"");
}
