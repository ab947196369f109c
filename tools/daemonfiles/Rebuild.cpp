/*
 * Makes a fresh database from the installation's scripts, fills it with the rows of another user's
 * old file, and exchanges the two names. prepare() runs the scripts in a new file (build), starts
 * a reader process as the old file's owner (startReader) and passes its stream through an Inserter
 * within one transaction (readRows). The reader stays alive afterwards, holding the old file's
 * lock, until releaseReader closes its pipes. So put() belongs between a prepare() that gave Built
 * and finish(). undo() takes put() back; cancel() drops the new file, the reader and the work
 * folder.
 */
#include "Rebuild.h"

#include "KFileUtils.h"
#include "KReaderProcess.h"
#include "KSpawnAttributes.h"
#include "KovoDbSQliteInfo.h"
#include "QuotedNames.h"

#include <QtCore/QFile>

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace DaemonFiles
{
namespace
{
using Clock = std::chrono::steady_clock;

/// What root waits for the reader's answer: its own deadline (the reader
/// runs with the limits' defaults), and a little beyond, before it ends it.
const int ReaderWaitMs = ReadLimits().deadlineMs + 5000;
/// How long a reader let go has to end before it is killed.
const int ReaderEndMs = 2000;
/// The group of a reader whose user has none in the user database.
const gid_t NoGroup = 65534;
/// How much of a name of the old file's the take-back's line shows.
const int ShownName = 100;

// The sizes are compared first because the comparison looks at no more than a.size() bytes:
// without that, "user" would match "users".
bool sameName(const QByteArray& a, const QByteArray& b)
{
    // SQLite's own rule for names: ASCII letters without regard to case.
    return a.size() == b.size() && sqlite3_strnicmp(a.constData(), b.constData(), a.size()) == 0;
}

const char* kindWord(char kind)
{
    switch (kind) {
    case 't': return "table";
    case 'v': return "view";
    case 'i': return "index";
    default: return "trigger";
    }
}

/// Why a write of the new file failed: a full disk says so.
QByteArray writeFailure(int code, const QByteArray& message)
{
    // An extended result code carries its primary code in the low byte, so the mask catches each
    // variant of a full disk.
    if ((code & 0xff) == SQLITE_FULL)
        return "the disk is full (" + message + ")";
    return message;
}


/// Puts the rows the reader hands over into the new file.
class Inserter : public RowStream::Sink
{
public:
    /// `ours`: whether what the old file holds besides is the schema's own.
    using Ours = std::function<bool(char kind, const QByteArray& name, const QByteArray& sql)>;

    // `tables` is kept by reference and must outlive the inserter. `sequences` is the index of
    // sqlite_sequence in it, or -1 when the fresh schema has none.
    Inserter(sqlite3* db, const QList<RowStream::Table>& tables, int sequences, Ours ours)
        : _db(db), _tables(tables), _sequences(sequences), _ours(std::move(ours))
    {
    }
    // A stream that stops in the middle of a table leaves its statement open; finalizing null does
    // nothing.
    ~Inserter() override { sqlite3_finalize(_insert); }

    // Prepares the one INSERT that row() then runs for each row of this table. `columns` holds
    // indexes into the table's column list, in the order in which the values of a row come.
    bool table(int index, bool present, const std::vector<int>& columns) override
    {
        _table = index;
        _columns = columns;
        sqlite3_finalize(_insert);
        _insert = nullptr;
        // A table the old file lacks keeps the rows the fresh schema put in it. The counters of
        // sqlite_sequence are not inserted as rows either: row() collects them and
        // applySequences() merges them later.
        if (!present || index == _sequences)
            return true;
        const RowStream::Table& table = _tables.at(index);
        // Its rows are the old file's, not the fresh schema's first ones.
        const QByteArray clear = "DELETE FROM main." + sqlQuoted(table.name);
        if (!exec(clear))
            return false;
        // With no column in common the table is left empty, and _insert stays null, so row()
        // passes over its rows.
        if (columns.empty())
            return true;
        QByteArray names;
        QByteArray marks;
        for (const int column : columns) {
            names += (names.isEmpty() ? "" : ", ") + sqlQuoted(table.columns.at(column));
            marks += marks.isEmpty() ? "?" : ", ?";
        }
        // For the columns id, name, size and `columns` {0, 2} this names "id" and "size" and has
        // two marks; the column left out, name, takes the default of the fresh schema.
        const QByteArray sql =
            "INSERT INTO main." + sqlQuoted(table.name) + " (" + names + ") VALUES (" + marks + ')';
        const int code = sqlite3_prepare_v2(_db, sql.constData(), sql.size(), &_insert, nullptr);
        return code == SQLITE_OK || failed(code);
    }

    bool row(const std::vector<RowStream::Value>& values) override
    {
        if (_table == _sequences) {
            keepSequence(values);
            return true;
        }
        // Returning true keeps the stream going, so that the tables after this one are still read.
        if (!_insert)
            return true;
        for (size_t i = 0; i < values.size(); ++i) {
            const RowStream::Value& value = values[i];
            // SQLite numbers the parameters of a statement from 1.
            const int at = int(i) + 1;
            int code = SQLITE_OK;
            switch (value.type) {
            case 'i': code = sqlite3_bind_int64(_insert, at, value.integer); break;
            case 'f': code = sqlite3_bind_double(_insert, at, value.real); break;
            case 't':
                // SQLITE_STATIC makes SQLite use the bytes in place, without a copy. That holds
                // because `values` lives through the step, and the bindings are cleared before
                // this method returns. Empty bytes still have a non-null pointer, so an empty text
                // stays a text and does not become NULL.
                code = sqlite3_bind_text(_insert, at, value.bytes.constData(), value.bytes.size(), SQLITE_STATIC);
                break;
            case 'b':
                code = sqlite3_bind_blob(_insert, at, value.bytes.constData(), value.bytes.size(), SQLITE_STATIC);
                break;
            default: code = sqlite3_bind_null(_insert, at);
            }
            if (code != SQLITE_OK)
                return failed(code);
        }
        const int code = sqlite3_step(_insert);
        sqlite3_reset(_insert);
        sqlite3_clear_bindings(_insert);
        // The reset repeats the error of a failed step on the connection, so its code and message
        // can still be read here. The flag lets failed() note the table when the row itself was at
        // fault.
        if (code != SQLITE_DONE)
            return failed(sqlite3_extended_errcode(_db), true);
        return true;
    }

    bool tableEnd() override
    {
        sqlite3_finalize(_insert);
        _insert = nullptr;
        return true;
    }

    void extra(char kind, const QByteArray& name, const QByteArray& sql) override
    {
        // Judged as it comes and named by its first bytes (the line stays a
        // line): nothing of that user's statements is kept.
        if (!_ours(kind, name, sql))
            _left << QByteArray(kindWord(kind)) + ' ' + bashQuoted(name.left(ShownName)) +
                         (name.size() > ShownName ? "..." : "");
    }

    /// The old file's counters of AUTOINCREMENT, for the tables the fresh
    /// schema has: an id it gave out is never given again.
    bool applySequences()
    {
        // Runs once all rows are in, since inserting ids can raise the counters as well. The
        // higher value wins: an old 42 against a fresh 5 gives 42, against a fresh 50 it stays 50.
        for (const auto& [name, seq] : _sequenceRows) {
            const RowStream::Table* table = nullptr;
            for (const RowStream::Table& candidate : _tables)
                if (sameName(candidate.name, name))
                    table = &candidate;
            // A counter of a table that the fresh schema does not have is dropped.
            if (!table || table->name.startsWith("sqlite_"))
                continue;
            sqlite3_stmt* update = nullptr;
            int code = sqlite3_prepare_v2(_db, "UPDATE main.sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1", -1,
                                          &update, nullptr);
            if (code == SQLITE_OK) {
                // The fresh schema's spelling is bound, not the old file's: the = in the statement
                // minds the case of letters, which sameName() does not.
                sqlite3_bind_text(update, 1, table->name.constData(), table->name.size(), SQLITE_STATIC);
                sqlite3_bind_int64(update, 2, seq);
                code = sqlite3_step(update);
            }
            sqlite3_finalize(update);
            if (code != SQLITE_DONE)
                return failed(code);
            // The count takes in a matched row even if its value stayed the same, so 0 means that
            // the table has no counter yet and one must be inserted.
            if (sqlite3_changes(_db) > 0)
                continue;
            sqlite3_stmt* insert = nullptr;
            code = sqlite3_prepare_v2(_db, "INSERT INTO main.sqlite_sequence (name, seq) VALUES (?1, ?2)", -1, &insert,
                                      nullptr);
            if (code == SQLITE_OK) {
                sqlite3_bind_text(insert, 1, table->name.constData(), table->name.size(), SQLITE_STATIC);
                sqlite3_bind_int64(insert, 2, seq);
                code = sqlite3_step(insert);
            }
            sqlite3_finalize(insert);
            if (code != SQLITE_DONE)
                return failed(code);
        }
        return true;
    }

    /// What the old file holds besides the schema's own, as named.
    const QList<QByteArray>& left() const { return _left; }
    /// What stopped it: SQLite's code and message, and the table whose row
    /// did not fit.
    int code() const { return _code; }
    const QByteArray& message() const { return _message; }
    const QByteArray& rowOf() const { return _rowOf; }

private:
    // Finds the two values by column name, not by position, and with the type each must have. A
    // row in which either is missing or of another type is passed over without an error.
    void keepSequence(const std::vector<RowStream::Value>& values)
    {
        const RowStream::Table& table = _tables.at(_table);
        const RowStream::Value* name = nullptr;
        const RowStream::Value* seq = nullptr;
        for (size_t i = 0; i < values.size(); ++i) {
            // _columns turns the place of a value in the row into its place in the table's column
            // list.
            const QByteArray& column = table.columns.at(_columns[i]);
            if (column == "name" && values[i].type == 't')
                name = &values[i];
            else if (column == "seq" && values[i].type == 'i')
                seq = &values[i];
        }
        if (name && seq)
            _sequenceRows.emplace_back(name->bytes, seq->integer);
    }
    bool exec(const QByteArray& sql)
    {
        const int code = sqlite3_exec(_db, sql.constData(), nullptr, nullptr, nullptr);
        return code == SQLITE_OK || failed(code);
    }
    // Keeps the first byte of news about a failure for readRows(), which words the refusal from
    // it; the message is copied at once, as the next call on the connection may replace it.
    // Returns false so that callers can return its result.
    bool failed(int code, bool ofRow = false)
    {
        _code = code;
        _message = sqlite3_errmsg(_db);
        // Only these two kinds of error are laid to the row, and so name its table. A broken
        // UNIQUE constraint, for instance, has the extended code 2067, which is 0x813; its low
        // byte, 0x13, is 19, SQLITE_CONSTRAINT.
        if (ofRow && (code & 0xff) == SQLITE_CONSTRAINT)
            _rowOf = _tables.at(_table).name;
        else if (ofRow && (code & 0xff) == SQLITE_MISMATCH)
            _rowOf = _tables.at(_table).name;
        return false;
    }

    sqlite3* _db;
    const QList<RowStream::Table>& _tables;
    int _sequences;
    int _table = -1;
    std::vector<int> _columns;
    sqlite3_stmt* _insert = nullptr;
    Ours _ours;
    QList<QByteArray> _left;
    // Counters read from the old file, held back until applySequences().
    std::vector<std::pair<QByteArray, qint64>> _sequenceRows;
    int _code = SQLITE_OK;
    QByteArray _message;
    QByteArray _rowOf;
};

/// The new file's connection, closed when it goes.
struct NewDatabase
{
    // Closing a null connection does nothing, which prepare() relies on after it has closed the
    // file itself.
    ~NewDatabase() { sqlite3_close_v2(db); }
    sqlite3* db = nullptr;
};
} // namespace

Rebuild::Rebuild(const Old& old, const Folder& dir, const KovoDbFiles::Form& form, const Setting& setting)
    : _old(old), _dir(dir), _form(form), _setting(setting)
{
}

// Before put() the new file is at _newName and is dropped here; after it that name leads to the
// old file, which must not be removed. The two calls below do nothing when cancel() or finish()
// has already been through them.
Rebuild::~Rebuild()
{
    if (_outcome == Built && !_put)
        cancel();
    releaseReader();
    removeWork();
}

// Device and inode stand for each file whatever name it is opened by; readRows() looks for the
// holders of a lock with them.
std::vector<FileId> Rebuild::Old::files() const
{
    std::vector<FileId> all{{status.st_dev, status.st_ino}};
    for (const auto& journal : journals)
        all.push_back({journal.second.st_dev, journal.second.st_ino});
    for (const auto& beside : besides)
        all.push_back({beside.second.st_dev, beside.second.st_ino});
    return all;
}

// Returns false, so that a step of prepare() can set the reason and fail in one statement.
bool Rebuild::refuse(const QByteArray& reason)
{
    _why = reason;
    _outcome = Refused;
    return false;
}

// Each way out other than Built leaves no new file, no reader and no work folder behind; _why then
// holds the reason.
Rebuild::Outcome Rebuild::prepare()
{
    const KovoDbFiles::File* file = KovoDbFiles::find(QString::fromLatin1(_old.name));
    const QByteArray share = _setting.install + "/share";
    QList<QByteArray> scripts;
    int missing = 0;
    for (const QString& script : file ? file->scripts : QStringList()) {
        QFile text(QFile::decodeName(share) + QLatin1Char('/') + script);
        if (!text.open(QIODevice::ReadOnly)) {
            ++missing;
            continue;
        }
        scripts << text.readAll();
    }
    // An unknown name and a schema with no readable script both end here. One unreadable script
    // out of three is a refusal instead, since a schema made from the other two would be
    // incomplete.
    if (scripts.isEmpty()) {
        _why = "the installation ships no schema of it";
        return _outcome = NoDatabase;
    }
    if (missing > 0) {
        refuse("the installation's schema of it cannot be made (a script of it is missing in " + share +
               "): install again, then start again");
        return _outcome;
    }
    const Folder& folder = *_old.folder;
    const auto cantWrite = [&](const QByteArray& reason) {
        return refuse("its new file cannot be written in " + folder.path() + ": " + reason);
    };
    // The new file: root's alone while it is written, beside the old one.
    _newName = '.' + _old.name + ".new-" + randomLetters(6);
    // O_EXCL makes the call fail on a name that exists, rather than write into what is there. The
    // descriptor is kept for the sync and the change of owner at the end, which then reach this
    // very file.
    _newFd = UniqueFd(
        ::openat(folder.fd(), _newName.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!_newFd.valid()) {
        // errno is saved before other calls can change it. The name is cleared so that a later
        // cancel() does not unlink a file that was not made here.
        const int error = errno;
        _newName.clear();
        cantWrite(error == ENOSPC ? "the disk is full (" + systemError(error) + ')' : systemError(error));
        return _outcome;
    }
    {
        NewDatabase made;
        // Without SQLITE_OPEN_CREATE SQLite opens the file just made and makes none itself; a file
        // of zero length is an empty database to it.
        int code = sqlite3_open_v2(folder.pathOf(_newName).constData(), &made.db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
        if (code != SQLITE_OK) {
            cancel();
            cantWrite(made.db ? QByteArray(sqlite3_errmsg(made.db)) : QByteArray(sqlite3_errstr(code)));
            return _outcome;
        }
        // From here on calls return extended codes, which is why comparisons with a primary code
        // mask the low byte.
        sqlite3_extended_result_codes(made.db, 1);
        // Synced whole by root once made; a failure drops it: no journal.
        code = sqlite3_exec(made.db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA foreign_keys=OFF",
                            nullptr, nullptr, nullptr);
        if (code != SQLITE_OK || !build(made.db, scripts) || !startReader(RowStream::encodeRequest(_tables)) ||
            !readRows(made.db)) {
            if (code != SQLITE_OK)
                cantWrite(sqlite3_errmsg(made.db));
            // cancel() sets the outcome to Refused, which would hide a NoDatabase that readRows()
            // found, so both results are put back after it.
            const Outcome outcome = _outcome;
            const QByteArray why = _why;
            cancel();
            _outcome = outcome;
            _why = why;
            return _outcome;
        }
        // sqlite3_close reports a failure, which the destructor's sqlite3_close_v2 would leave
        // unseen. The pointer is cleared so that the destructor does not close the connection a
        // second time.
        code = sqlite3_close(made.db);
        made.db = nullptr;
        if (code != SQLITE_OK) {
            cancel();
            cantWrite(writeFailure(code, sqlite3_errstr(code)));
            return _outcome;
        }
    }
    // fsync works on the file, not the descriptor, so it also covers what SQLite wrote through its
    // own. The owner and mode change last: until then the file is root's alone.
    if (::fsync(_newFd.get()) != 0 || !give(_newFd.get(), _form.uid, _form.gid, _form.mode)) {
        const int error = errno;
        cancel();
        cantWrite(error == ENOSPC ? "the disk is full (" + systemError(error) + ')' : systemError(error));
        return _outcome;
    }
    return _outcome = Built;
}

// Leaves the new file with its tables made, its triggers dropped and a transaction open, which
// readRows() commits. On the way it fills _fresh with the whole schema and _tables with what the
// reader is asked for.
bool Rebuild::build(sqlite3* db, const QList<QByteArray>& scripts)
{
    // Not null here, as prepare() has scripts only for a name that find() knows. Since prepare()
    // refuses when a script is missing, scripts.at(i) also belongs to file->scripts.at(i).
    const KovoDbFiles::File* file = KovoDbFiles::find(QString::fromLatin1(_old.name));
    for (int i = 0; i < scripts.size(); ++i) {
        // Split as the daemons split them.
        for (const QString& statement : KovoDbSQliteInfo::splitSqlScript(scripts.at(i))) {
            const QByteArray sql = statement.toUtf8();
            const int code = sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr);
            if (code == SQLITE_OK)
                continue;
            const QByteArray message = sqlite3_errmsg(db);
            if ((code & 0xff) == SQLITE_FULL)
                return refuse("its new file cannot be written in " + _old.folder->path() + ": " +
                              writeFailure(code, message));
            return refuse("the installation's schema of it cannot be made (" + file->scripts.at(i).toUtf8() + ": " +
                          message + "): install again, then start again");
        }
    }
    // The schema as made: its tables' columns are what is asked of the old
    // file; the rest tells what the old file holds besides.
    sqlite3_stmt* statement = nullptr;
    // The order by rowid keeps _fresh in a steady order, in which readRows() makes the triggers
    // again. If the prepare fails, the statement is null, the step below returns an error and the
    // schema is refused.
    sqlite3_prepare_v2(db, "SELECT type, name, sql FROM main.sqlite_master ORDER BY rowid", -1, &statement, nullptr);
    int code;
    QList<QByteArray> triggers;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        const QByteArray type = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        const QByteArray name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
        // Indexes that SQLite makes itself for UNIQUE or PRIMARY KEY have no SQL text; they are
        // kept with an empty one.
        const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
        const char kind = type == "table" ? 't' : type == "view" ? 'v' : type == "index" ? 'i' : 'r';
        _fresh.push_back({kind, name, sql ? QByteArray(sql) : QByteArray()});
        // SQLite's internal tables are not carried over, sqlite_sequence excepted, whose counters
        // are needed.
        if (kind == 't' && (!name.startsWith("sqlite_") || name == "sqlite_sequence"))
            _tables << RowStream::Table{name, {}};
        if (kind == 'r')
            triggers << name;
    }
    sqlite3_finalize(statement);
    if (code != SQLITE_DONE)
        return refuse("the installation's schema of it cannot be read back: " + QByteArray(sqlite3_errmsg(db)));
    for (RowStream::Table& table : _tables) {
        statement = nullptr;
        // hidden = 0 leaves out generated columns, which an INSERT may not name.
        sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_xinfo(?1) WHERE hidden = 0", -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, table.name.constData(), table.name.size(), SQLITE_STATIC);
        while ((code = sqlite3_step(statement)) == SQLITE_ROW)
            table.columns << QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
    }
    // The installation's own triggers do not fire on the rows carried over:
    // they come back once the rows are in.
    for (const QByteArray& trigger : triggers) {
        // The text of each trigger stays in _fresh for readRows().
        const QByteArray drop = "DROP TRIGGER main." + sqlQuoted(trigger);
        if (sqlite3_exec(db, drop.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return refuse("the installation's schema of it cannot be made: " + QByteArray(sqlite3_errmsg(db)));
    }
    // The scripts ran as the daemons run them, a statement at a time (one
    // may hold a transaction of its own); the rows go in as one.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        return refuse("its new file cannot be written in " + _old.folder->path() + ": " +
                      writeFailure(sqlite3_extended_errcode(db), sqlite3_errmsg(db)));
    return true;
}

// Gives the reader its own folder with links to the old file, starts it with two pipes, and sends
// it the request. What a failure leaves half done, the pipes or the folder, is taken down by
// cancel(), which prepare() calls.
bool Rebuild::startReader(const QByteArray& request)
{
    const uid_t uid = _old.status.st_uid;
    const passwd* user = ::getpwuid(uid);
    // Never the file's group, which may be the installation's (a recipe
    // that gave the files away kept it): what SQLite does for a hot journal
    // of that user's (the roll-back, the look at and removal of the
    // super-journal it names) is done with that user's rights alone.
    const gid_t gid = user ? user->pw_gid : NoGroup;
    const auto cannot = [&](const QByteArray& what) {
        return refuse("no reader of it could be started as its user (" + what + ")");
    };
    // A folder of that user's, where its reader's SQLite may make and remove
    // the journals it needs, with other names of the old file and its
    // journals (the very files looked at); nothing of root's is reached
    // from it.
    if (!_dir.makeFolder(".taking-back-", &_work, &_workName))
        return cannot("no folder of its own in " + _dir.path() + ": " + systemError());
    if (::fchown(_work.fd(), uid, gid) != 0)
        return cannot(systemError());
    // The database has the empty suffix. The links keep the suffixes of the journals because
    // SQLite finds a journal by the database's name with a suffix added.
    std::vector<std::pair<QByteArray, struct stat>> files{{QByteArray(), _old.status}};
    files.insert(files.end(), _old.journals.begin(), _old.journals.end());
    for (const auto& [suffix, seen] : files) {
        struct stat now;
        // The file is held by a descriptor before it is compared, and linked by that descriptor
        // afterwards. A name that is switched in between cannot bring in a file other than the one
        // compared.
        const UniqueFd pinned = _old.folder->pin(_old.name + suffix, &now);
        if (!pinned.valid() || !sameFile(now, seen))
            return refuse("it changed while it was looked at: start again");
        // A hard link leads to the same inode, so a lock that the reader takes through this name
        // also counts for processes that have the file open under its old name.
        if (::linkat(pinned.get(), "", _work.fd(), (_old.name + suffix).constData(), AT_EMPTY_PATH) != 0)
            return cannot("no other name of it in " + _work.path() + ": " + systemError());
    }
    // `rows` carries the reader's answer to root; `release` carries the request to the reader and,
    // when root closes it, the sign to let go.
    int rows[2];
    int release[2];
    if (::pipe2(rows, O_CLOEXEC) != 0)
        return cannot(systemError());
    _rows = UniqueFd(rows[0]);
    // Root's copy of the reader's end closes when this method returns. If it stayed open,
    // readRows() would see no end of the stream after the reader's death, and would wait until its
    // deadline.
    UniqueFd rowsEnd(rows[1]);
    if (::pipe2(release, O_CLOEXEC) != 0)
        return cannot(systemError());
    _release = UniqueFd(release[1]);
    UniqueFd releaseEnd(release[0]);
    const QByteArray uidText = QByteArray::number(uint(uid));
    const QByteArray gidText = QByteArray::number(uint(gid));
    const QByteArray file = _work.pathOf(_old.name);
    char* const argv[] = {const_cast<char*>("daemonfiles"), const_cast<char*>("read-database"),
                          const_cast<char*>(uidText.constData()), const_cast<char*>(gidText.constData()),
                          const_cast<char*>(file.constData()), nullptr};
    // The reader starts with an empty environment, so no variable of root's reaches it.
    char* const envp[] = {nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made at 0 and 1 do not carry O_CLOEXEC, so these two ends stay open in the reader
    // while the originals close.
    posix_spawn_file_actions_adddup2(&actions, releaseEnd.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, rowsEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // No descriptor of root's (its folders among them) reaches the reader.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const KSpawnAttributes attributes;
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, _setting.program.constData(), &actions, attributes.get(), argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number and does not promise to set errno, so the number is
    // passed on.
    if (spawned != 0)
        return cannot(systemError(spawned));
    _reader = pid;
    QByteArray framed;
    // The length goes lowest byte first: a request of 300 bytes, 0x12c, is preceded by 2c 01 00
    // 00.
    for (int i = 0; i < 4; ++i)
        framed += char((quint32(request.size()) >> (8 * i)) & 0xff);
    // A reader that ended at once is told by what it wrote, or did not.
    const QByteArray message = framed + request;
    KFileUtils::writeFully(_release.get(), message.constData(), size_t(message.size()));
    return true;
}

// Takes the whole answer, then the counters, then the triggers, and commits last. On success the
// reader is left running, so that its lock lasts until finish() or cancel().
bool Rebuild::readRows(sqlite3* db)
{
    // One deadline covers the whole answer, 35 seconds with the default limits; a reader that
    // sends a byte now and then does not extend it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(ReaderWaitMs);
    bool timedOut = false;
    // Gives exactly `size` bytes or false. False with timedOut set means the deadline passed;
    // without it, the pipe ended or failed. The Cut case below tells the two apart by that flag.
    const RowStream::Source source = [&](char* into, size_t size) {
        size_t done = 0;
        while (done < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                timedOut = true;
                return false;
            }
            pollfd wait{_rows.get(), POLLIN, 0};
            const int ready = ::poll(&wait, 1, int(left));
            if (ready < 0 && errno == EINTR)
                continue;
            // A poll that ran out of time goes round again, and the check at the top of the loop
            // then finds nothing left.
            if (ready <= 0)
                continue;
            const ssize_t n = ::read(_rows.get(), into + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            // 0 is the end of the pipe: the reader closed it or ended before the answer was whole.
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    };
    int sequences = -1;
    for (int i = 0; i < _tables.size(); ++i)
        if (_tables.at(i).name == "sqlite_sequence")
            sequences = i;
    std::vector<int> counts;
    for (const RowStream::Table& table : _tables)
        counts.push_back(table.columns.size());
    // The old file's own views, triggers, tables and indexes are named, and
    // left in it alone.
    const auto ours = [this](char kind, const QByteArray& name, const QByteArray& sql) {
        // For a table the name is enough, as its rows are matched column by column. A view, index
        // or trigger must also have the same SQL text; one with the installation's name but
        // another text is reported as left in the old file.
        for (const Entry& entry : _fresh)
            if (sameName(entry.name, name) && entry.kind == kind)
                return kind == 't' || entry.sql == sql;
        return false;
    };
    Inserter inserter(db, _tables, sequences, ours);
    RowStream::Failure failure;
    const RowStream::Outcome outcome = RowStream::read(source, counts, inserter, &failure);
    const QByteArray folder = _old.folder->path();
    const auto unreadable = [&](const QByteArray& reason) {
        return refuse("its rows cannot be read (" + reason + "): mend it, or move it out of " + folder +
                      ", then start again");
    };
    switch (outcome) {
    case RowStream::Whole:
        break;
    case RowStream::Failed:
        // The reader found no database there: that is an outcome of its own, with the reader's
        // reason, and not a refusal.
        if (failure.kind == 'n') {
            _why = failure.reason;
            _outcome = NoDatabase;
            return false;
        }
        if (failure.kind == 'b') {
            // One process may hold several of the files, such as the database and a journal, so
            // each description is listed once.
            QList<QByteArray> named;
            for (const std::vector<Holder>& holders : holdersOf(_old.files(), {_reader}))
                for (const Holder& holder : holders)
                    if (!named.contains(describe(holder, _setting.install)))
                        named << describe(holder, _setting.install);
            if (!named.isEmpty())
                return refuse("another process holds a lock on it: " + named.join("; ") + ", then start again");
            return refuse("another process holds a lock on it: end it, then start again");
        }
        return unreadable(failure.reason);
    case RowStream::Stopped:
        // Stopped means that the inserter returned false, so its code tells the cause: a full
        // disk, a row that does not fit, or another failure of the write.
        if ((inserter.code() & 0xff) == SQLITE_FULL)
            return refuse("its new file cannot be written in " + folder + ": " +
                          writeFailure(inserter.code(), inserter.message()));
        if (!inserter.rowOf().isEmpty())
            return refuse("a row of its table " + bashQuoted(inserter.rowOf()) +
                          " does not fit the installation's schema (" + inserter.message() + "): mend it, or move it out of " +
                          folder + ", then start again");
        return refuse("its new file cannot be written in " + folder + ": " + inserter.message());
    case RowStream::OutOfForm:
        return unreadable("its reader answered out of form: " + failure.reason);
    case RowStream::Cut: {
        // Ended, or ran out of time: which, and how.
        if (timedOut)
            ::kill(_reader, SIGKILL);
        // After the kill this does not wait out the reader's time to end. It also collects the
        // exit status, so the cancel() that follows finds no reader left.
        const int status = releaseReader();
        if (timedOut)
            return unreadable("its reader gave no whole answer in " +
                              QByteArray::number(ReaderWaitMs / 1000) + " s");
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
            return unreadable("its reader used up its " + QByteArray::number(qint64(KReaderProcess::CpuSeconds)) +
                              " s of processor time");
        if (WIFSIGNALED(status))
            return unreadable("its reader ended on signal " + QByteArray::number(WTERMSIG(status)));
        return unreadable("its reader ended before it was through");
    }
    }
    _leftInOld = inserter.left();
    if (!inserter.applySequences())
        return refuse("its new file cannot be written in " + folder + ": " +
                      writeFailure(inserter.code(), inserter.message()));
    // The triggers are made only now, with all rows in, and within the same transaction.
    for (const Entry& entry : _fresh) {
        if (entry.kind != 'r')
            continue;
        if (sqlite3_exec(db, entry.sql.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return refuse("its new file cannot be written in " + folder + ": " + QByteArray(sqlite3_errmsg(db)));
    }
    const int code = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        return refuse("its new file cannot be written in " + folder + ": " +
                      writeFailure(sqlite3_extended_errcode(db), sqlite3_errmsg(db)));
    return true;
}

// Puts the new file at the old one's name while the reader still holds its lock. When a step
// fails, undo() is called for what was done before it, and `problem` says what failed.
bool Rebuild::put(MovedAside& aside, QByteArray* problem)
{
    const Folder& folder = *_old.folder;
    // A write-ahead log or journal beside the new file would be read into
    // it: the old ones go aside first.
    std::vector<std::pair<QByteArray, struct stat>> beside = _old.journals;
    beside.insert(beside.end(), _old.besides.begin(), _old.besides.end());
    for (const auto& [suffix, seen] : beside) {
        struct stat now;
        if (!folder.look(_old.name + suffix, &now) || !sameFile(now, seen))
            continue;
        if (!aside.move(folder, _old.name + suffix, _old.at + suffix, false, problem)) {
            undo(aside);
            return false;
        }
        // Noted only after the move succeeded, so undo() brings back just the files that went.
        _asideJournals << suffix;
    }
    if (!folder.exchange(_newName, _old.name)) {
        *problem = "its new file cannot be put at its name: " + systemError();
        undo(aside);
        return false;
    }
    // From here _newName leads to the old file and _old.name to the new one; undo(), finish() and
    // cancel() go by this flag.
    _put = true;
    return true;
}

// Goes in the reverse order of put(): the names first, then the journals, so that the old journals
// come back beside the old file. If the names cannot be exchanged back, _put stays true, and
// cancel() then leaves the old file at _newName alone.
void Rebuild::undo(MovedAside& aside)
{
    const Folder& folder = *_old.folder;
    if (_put && folder.exchange(_newName, _old.name))
        _put = false;
    for (const QByteArray& suffix : _asideJournals)
        aside.back(_old.at + suffix, folder, _old.name + suffix);
    _asideJournals.clear();
}

// To be called after a put() that succeeded. The result tells whether the old file could be moved
// aside; the new file stays at its name either way.
bool Rebuild::finish(MovedAside& aside, QByteArray* problem)
{
    const Folder& folder = *_old.folder;
    // The old file, now at the new one's name.
    const bool moved = aside.move(folder, _newName, _old.at, false, problem);
    ::fsync(folder.fd());
    _newFd = UniqueFd();
    // The reader is let go only after the old file has been moved, so its lock covers the whole
    // exchange.
    releaseReader();
    removeWork();
    return moved;
}

// May be called again after any step: what is already gone is skipped. The reader goes before its
// folder, as it may still be using the files in it.
void Rebuild::cancel()
{
    releaseReader();
    removeWork();
    if (!_newName.isEmpty() && !_put)
        ::unlinkat(_old.folder->fd(), _newName.constData(), 0);
    _newName.clear();
    _newFd = UniqueFd();
    _outcome = Refused;
}

// Returns the reader's wait status, or 0 when there is none or it was collected before.
int Rebuild::releaseReader()
{
    // The end of its standard input tells a waiting reader to finish; with the other pipe closed
    // too, one still writing is not left blocked on a full pipe.
    _release = UniqueFd();
    _rows = UniqueFd();
    int status = 0;
    if (_reader <= 0)
        return status;
    const auto until = Clock::now() + std::chrono::milliseconds(ReaderEndMs);
    pid_t ended = 0;
    // waitpid gives 0 while the reader runs. It is asked every 2 ms for up to 2 seconds, then the
    // reader is killed and waited for, so that no zombie remains.
    while ((ended = ::waitpid(_reader, &status, WNOHANG)) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (ended == 0) {
        ::kill(_reader, SIGKILL);
        ::waitpid(_reader, &status, 0);
    }
    // Keeps a later call from signalling a process that has since been given the same number.
    _reader = -1;
    return status;
}

void Rebuild::removeWork()
{
    if (_workName.isEmpty())
        return;
    // That user's folder: taken into a room of root's first, then removed by
    // descriptors, whatever that user put in it meanwhile.
    Room room(_dir);
    QByteArray inRoom;
    struct stat now;
    // The name must still lead to the folder made in startReader(); another thing put there under
    // that name is left alone.
    if (_dir.look(_workName, &now) && sameFile(now, _work.status()) && room.take(_workName, &inRoom))
        room.remove(inRoom);
    _work = Folder();
    _workName.clear();
}
} // namespace DaemonFiles
