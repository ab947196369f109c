#include "KReqbar.h"

#include "IBacktraceGenerator.h"
#include "KDbGuard.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "KovoDbSQliteInfo.h"
#include "KovoServerInfo.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

#include <dirent.h>
#include <sys/stat.h>

KReqbar* KReqbar::s_instance = nullptr;

namespace
{
// The toolbar's browser dictionary when no database says otherwise.
const char* const kDefaultAgents[] = {"Chrome", "Firefox", "Opera", "BlackBerry", "Safari", "Trident/7.0", "MSIE"};

const char* errorTypeName(int type)
{
    switch (type) {
    case 1:
        return "E_ERROR";
    case 2:
        return "E_WARNING";
    case 4:
        return "E_PARSE";
    case 8:
        return "E_NOTICE";
    case 16:
        return "E_CORE_ERROR";
    case 32:
        return "E_CORE_WARNING";
    case 64:
        return "E_COMPILE_ERROR";
    case 128:
        return "E_COMPILE_WARNING";
    case 256:
        return "E_USER_ERROR";
    case 512:
        return "E_USER_WARNING";
    case 1024:
        return "E_USER_NOTICE";
    case 2048:
        return "E_STRICT";
    case 4096:
        return "E_RECOVERABLE_ERROR";
    case 8192:
        return "E_DEPRECATED";
    case 16384:
        return "E_USER_DEPRECATED";
    default:
        return "UNKNOWN";
    }
}

// Texts bind as the empty text, never as NULL (the toolbar's columns are NOT NULL).
QString text(const QString& s)
{
    return s.isNull() ? QString(QLatin1String("")) : s;
}

// As the text the bytes read as: up to the first NUL, in UTF-8 (a byte that
// is no UTF-8 becomes the replacement character). Plain ASCII is bound as
// it is, without decoding and encoding it again.
KReqbarStatements::Value text(const QByteArray& bytes)
{
    const char* data = bytes.constData();
    const int size = bytes.size();
    int i = 0;
    while (i < size && data[i] != '\0' && !(data[i] & 0x80))
        ++i;
    if (i == size)
        return KReqbarStatements::Value::utf8(bytes.isNull() ? QByteArray("") : bytes);
    if (data[i] == '\0')
        return KReqbarStatements::Value::utf8(bytes.left(i));
    return text(QString::fromUtf8(bytes));
}

qint64 microseconds(const timeval& tv)
{
    return qint64(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// One statement with its values in order.
void runStatement(KReqbarStatements& statements, const char* sql, KReqbarStatements::Values values,
                  const char* what)
{
    statements.run(sql, values, what);
}

// The SQLite connection under a Qt one.
sqlite3* handleOf(const QSqlDatabase& db)
{
    const QVariant handle = db.driver()->handle();
    return handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
               ? *static_cast<sqlite3* const*>(handle.constData())
               : nullptr;
}

const QString kHeaderTemplate = QStringLiteral(
    "<script>(function(){var id='$(REQBAR_PAGE_ID)';var o=XMLHttpRequest.prototype.open;"
    "XMLHttpRequest.prototype.open=function(m,u){o.apply(this,arguments);"
    "if(u.indexOf('//')<0||u.indexOf(location.host)>=0){this.setRequestHeader('X-Oxlen-Id',id);"
    "this.addEventListener('loadend',function(){document.dispatchEvent(new Event('reqbar-reload'));});}};})();"
    "</script>\n");
const QString kFooterTemplate =
    QStringLiteral("<div id=\"reqbar\" data-page-id=\"$(REQBAR_PAGE_ID)\" data-token=\"$(REQBAR_ACCESS_TOKEN)\" "
                   "data-ui=\"$(KOVOSERVER_UI)\"><a href=\"$(KOVOSERVER_UI)\">Kovo Server</a></div>\n");
} // namespace

KReqbar* KReqbar::instance()
{
    if (!s_instance) {
        s_instance = new KReqbar();
    }
    return s_instance;
}

void KReqbar::release()
{
    delete s_instance;
    s_instance = nullptr;
}

KReqbar::~KReqbar()
{
    _statements.clear();
    delete _backtraceGenerator;
    if (!_connectionName.isEmpty() && QSqlDatabase::contains(_connectionName))
        QSqlDatabase::removeDatabase(_connectionName);
}

bool KReqbar::initialize(const KovoServerInfo& info, KDebug::StreamId log, bool standalone, bool createDatabase)
{
    _log = log;
    _standalone = standalone;
    KovoDbSQliteInfo files(info.getRoot());
    _dbPath = files.dbFileName(KovoDbSQliteInfo::REQBAR);
    _dbPathBytes.clear();
    _agentFileLook = FileLook();
    _agentFileLookTrusted = false;
    _connectionName = QStringLiteral("KReqbar_%1").arg(quintptr(this));
    if (!createDatabase)
        return true;
    try {
        QDir().mkpath(QFileInfo(_dbPath).absolutePath());
        files.createDbIfNotExists(KovoDbSQliteInfo::REQBAR, info.getHttpdUid(), info.getHttpdGid());
    } catch (const KException& e) {
        KLOG(_log, KDebug::KERROR) << "Cannot create the toolbar database:" << e.what();
        return false;
    }
    return true;
}

QSqlDatabase KReqbar::database() const
{
    if (_dbPath.isEmpty())
        throw KException(QStringLiteral("The toolbar store has no database"));
    QSqlDatabase db = QSqlDatabase::contains(_connectionName)
                          ? QSqlDatabase::database(_connectionName, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connectionName);
    if (!db.isOpen()) {
        _statements.clear();
        db.setDatabaseName(_dbPath);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=60000"));
        if (!KDbGuard::open(db))
            throw KException(
                QStringLiteral("Unable to connect to sqlite database: %1. %2").arg(_dbPath, db.lastError().text()));
        useWriteAheadLog(db);
    }
    return db;
}

void KReqbar::useWriteAheadLog(const QSqlDatabase& db) const
{
    // With a write-ahead log and normal syncing a commit appends its pages
    // to the log without waiting for the disk; only a checkpoint, which
    // copies the log into the database, syncs (the rollback journal synced
    // several times per commit). A power cut or a system crash may take the
    // last requests but leaves the database whole, which syncing off does
    // not promise. A worker that dies mid-request leaves the database whole,
    // its transaction rolled back. Only a file that holds a database is
    // switched: an empty one would keep its first pages in the log alone.
    // When the mode cannot change (another connection in the way), the
    // store goes on in the file's mode.
    // A store that is only read leaves its file as it found it.
    sqlite3* handle = handleOf(db);
    if (!_enableDatabaseWrite || !handle || !databaseFileHasData())
        return;
    for (const char* pragma : {"pragma journal_mode = wal", "pragma synchronous = normal"}) {
        char* error = nullptr;
        if (sqlite3_exec(handle, pragma, nullptr, nullptr, &error) != SQLITE_OK) {
            KLOG(_log, KDebug::KWARNING) << "Toolbar database" << _dbPath << pragma << "failed:" << (error ? error : "");
            sqlite3_free(error);
        }
    }
}

void KReqbar::setCollectionEnabled(bool enabled, bool updateEventCollection)
{
    _isCollectionEnabled = enabled;
    if (updateEventCollection) {
        _eventCollectionEnabled = enabled;
    }
    if (_collectionCallback)
        _collectionCallback(enabled);
}

void KReqbar::reset()
{
    clearRequest();
    _isCollectionEnabled = true;
    _barEnabled = true;
}

bool KReqbar::isAgentAllowed(const QByteArray& userAgent) const
{
    bool fromDictionary = false;
    // The clock before the file's look: a look taken well after the file's
    // last change stands for its content (a change after it moves its times).
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    FileLook look;
    if (!_dbPath.isEmpty() && lookAtDatabaseFile(&look)) {
        if (_agentMarksRead && _agentFileLookTrusted && look == _agentFileLook) {
            // Unchanged file: the dictionary as read last, without the read
            // transaction the data version needs (its locks and file checks).
            fromDictionary = !_agentMarks.isEmpty();
        } else {
            try {
                // The connection's statements are kept while it is open: asked at
                // every request, the Qt connection is looked up only without them.
                if (!_statements.isInUse())
                    _statements.use(handleOf(database()));
                // The dictionary is read again only after another connection
                // changed the database (its data version moves only then).
                qint64 version = 0;
                _statements.run("pragma data_version", {}, "user agents", &version);
                if (!_agentMarksRead || version != _agentMarksVersion) {
                    _agentMarks = _statements.firstColumn("select user_agent_string from reqbar_user_agent",
                                                          "user agents");
                    _agentMarksVersion = version;
                    _agentMarksRead = true;
                    ++_agentMarksGeneration;
                }
                fromDictionary = !_agentMarks.isEmpty();
                // The file's times stand for its content only with a rollback
                // journal (a write-ahead log takes commits without touching
                // the file), and only once they are older than the clock's and
                // the file system's steps: a write within the same step as the
                // look would leave them as they were. Times with parts of a
                // second come from a file system that keeps them (the kernel's
                // file-time clock steps by a tick, 10 ms at most); else it may
                // keep whole seconds.
                const qint64 second = 1000000000;
                const qint64 newest = qMax(look.modified, look.changed);
                const qint64 clock = qint64(now.tv_sec) * second + now.tv_nsec;
                const qint64 step = look.modified % second != 0 || look.changed % second != 0 ? second / 50 : 2 * second;
                // The journal mode changes only with the file's header, so
                // it is asked again only when the file looks changed.
                if (!(look == _agentFileLook)) {
                    const QList<QByteArray> mode = _statements.firstColumn("pragma journal_mode", "user agents");
                    _agentFileWal = mode.isEmpty() || mode.first().toLower() == "wal";
                }
                _agentFileLook = look;
                _agentFileLookTrusted = !_agentFileWal && clock - newest > step;
            } catch (const KException&) {
                _agentMarksRead = false;
                _agentFileLook = FileLook();
                _agentFileLookTrusted = false;
            }
        }
    }
    // The marks' list: the dictionary as read last (its generation), or the built-in one (0).
    static const QList<QByteArray> builtIn = [] {
        QList<QByteArray> marks;
        for (const char* mark : kDefaultAgents)
            marks << QByteArray(mark);
        return marks;
    }();
    const QList<QByteArray>& marks = fromDictionary ? _agentMarks : builtIn;
    const quint64 generation = fromDictionary ? _agentMarksGeneration : 0;
    // The dictionary holds hundreds of marks and a worker sees the same few
    // browsers: the mark that let the last agent in is tried first, while
    // the list it came from is the one in use.
    if (_lastAgentMarkGeneration == generation && !_lastAgentMark.isEmpty() && userAgent.contains(_lastAgentMark))
        return true;
    for (const QByteArray& mark : marks) {
        if (!mark.isEmpty() && userAgent.contains(mark)) {
            _lastAgentMark = mark;
            _lastAgentMarkGeneration = generation;
            return true;
        }
    }
    return false;
}

bool KReqbar::databaseFileHasData() const
{
    FileLook look;
    return lookAtDatabaseFile(&look);
}

bool KReqbar::lookAtDatabaseFile(FileLook* look) const
{
    if (_dbPathBytes.isEmpty())
        _dbPathBytes = QFile::encodeName(_dbPath);
    struct stat info;
    if (::stat(_dbPathBytes.constData(), &info) != 0 || info.st_size <= 0)
        return false;
    look->device = info.st_dev;
    look->inode = info.st_ino;
    look->size = info.st_size;
    look->modified = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    look->changed = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return true;
}

QByteArray KReqbar::getHeaderTemplate() const
{
    // The templates never change: encoded once, shared after.
    static const QByteArray bytes = kHeaderTemplate.toUtf8();
    return bytes;
}

QByteArray KReqbar::getFooterTemplate() const
{
    static const QByteArray bytes = kFooterTemplate.toUtf8();
    return bytes;
}

void KReqbar::addEventAggKey(const QByteArray& aggKey)
{
    _eventAggKeys.append(aggKey);
}

void KReqbar::addProcessingBreakdownData(const timeval& dbTime, const timeval& reserved1, const timeval& outputTime,
                                         const timeval& reserved2)
{
    // The breakdown comes once per request, at its end, before the request's
    // event keys: it opens the data of a new request, and what an earlier
    // request left goes (kept forever, it grew with every request of the process).
    _eventAggKeys.clear();
    _breakdown.clear();
    _breakdown.append(Breakdown{dbTime, reserved1, outputTime, reserved2});
}

int KReqbar::addRequestSqlQuery(const SqlQuery& query)
{
    _sqlQueries.append(query);
    return _sqlQueries.size() - 1;
}

KReqbar::SqlQuery KReqbar::getRequestSqlQuery(int id) const
{
    return id >= 0 && id < _sqlQueries.size() ? _sqlQueries.at(id) : SqlQuery();
}

bool KReqbar::replaceRequestSqlQuery(int id, const SqlQuery& query)
{
    if (id < 0 || id >= _sqlQueries.size())
        return false;
    _sqlQueries[id] = query;
    return true;
}

int KReqbar::addBacktrace(const QString& backtrace)
{
    _backtraces.append(backtrace);
    return _backtraces.size() - 1;
}

void KReqbar::addPhpError(int type, const QString& file, int line, const QString& message, int backtraceId)
{
    PhpError error;
    error.time = qint64(::time(nullptr));
    error.type = type;
    error.message = message;
    error.file = file;
    error.line = line;
    error.silenced = _theRequest._silenced;
    error.backtraceId = backtraceId;
    error.sequenceId = nextLogExceptionsSequence();
    _phpErrors.append(error);
}

void KReqbar::addPhpErrorWithArgs(int type, const QString& file, int line, const char* format, int backtraceId,
                                  va_list args)
{
    if (!format)
        throw KException(QStringLiteral("An error message without a format"));
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0)
        throw KException(QStringLiteral("Cannot format the error message \"%1\"").arg(QString::fromUtf8(format)));
    QByteArray text(length, '\0');
    va_copy(copy, args);
    std::vsnprintf(text.data(), size_t(length) + 1, format, copy);
    va_end(copy);
    addPhpError(type, file, line, QString::fromUtf8(text), backtraceId);
}

void KReqbar::addSerializedSuperGlobal(const QByteArray& name, const QByteArray& serialized, SG_SAMPLING_TYPE sample)
{
    _superGlobals.append(SuperGlobal{name, serialized, sample});
}

void KReqbar::addStorageEntry(const QByteArray& ns, const QByteArray& dataType, const QByteArray& rowIndex,
                              const QByteArray& serialized)
{
    _storage.append(StorageEntry{ns, dataType, rowIndex, serialized});
}

void KReqbar::clearStorageEntriesForExtension(const QByteArray& ns)
{
    for (int i = _storage.size() - 1; i >= 0; --i) {
        if (_storage.at(i).ns == ns)
            _storage.removeAt(i);
    }
}

void KReqbar::addExtensionsMetadata(const QByteArray& ns, const QByteArray& serialized)
{
    _metadata.append(qMakePair(ns, serialized));
}

QStringList KReqbar::loadExtensionsIndexFiles(const QString& dir) const
{
    // Read at every collected request: the directory is listed with the
    // system's calls, as QDir would list it (folders, symbolic links to them
    // included, hidden ones left out, in name order).
    QStringList names;
    const QByteArray path = QFile::encodeName(dir);
    if (DIR* listing = ::opendir(path.constData())) {
        while (const dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] == '.')
                continue;
            if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
                continue;
            struct stat info;
            if (::stat((path + '/' + entry->d_name).constData(), &info) == 0 && S_ISDIR(info.st_mode))
                names << QFile::decodeName(entry->d_name);
        }
        ::closedir(listing);
    }
    if (names.isEmpty())
        return names;
    std::sort(names.begin(), names.end());
    QStringList files;
    const QDir root(dir);
    for (const QString& name : qAsConst(names)) {
        const QString index = root.filePath(name + QStringLiteral("/oxlen.php"));
        if (QFileInfo(index).isFile())
            files << index;
    }
    return files;
}

void KReqbar::setBacktraceGenerator(IBacktraceGenerator* generator)
{
    if (generator == _backtraceGenerator)
        return;
    delete _backtraceGenerator;
    _backtraceGenerator = generator;
}

void KReqbar::clearRequest()
{
    _theRequest.clear();
    _eventAggKeys.clear();
    _breakdown.clear();
    _sqlQueries.clear();
    _backtraces.clear();
    _phpErrors.clear();
    _storage.clear();
    _metadata.clear();
    _superGlobals.clear();
    _requestHeaders.clear();
    _rawPostData.clear();
    _functionsStats.clear();
    _exceptions.clear();
    _rawOutput.clear();
    _responseHeaders.clear();
    _heldBackText.clear();
    _actionRequest = false;
    _actionName.clear();
    _actionFunctionOutput.clear();
    _pageId.clear();
    _isPrimaryPage = true;
    _headerInserted = false;
    _footerInserted = false;
    _writtenToDb = false;
    _requestId = 0;
}

int KReqbar::write()
{
    if (_writtenToDb)
        return _requestId;
    if (_dbPath.isEmpty() || !_enableDatabaseWrite)
        return 0;
    QSqlDatabase db = database();
    _statements.use(handleOf(db));
    // The write lock at the start: in a write-ahead log a read transaction
    // that another writer overtook could not become a write one, and would
    // fail without waiting for the busy timeout.
    _statements.run("begin immediate", {}, "request");
    try {
        writeRequest(db);
        _statements.run("commit", {}, "request");
    } catch (const KException&) {
        try {
            _statements.run("rollback", {}, "request");
        } catch (const KException&) {
            // a failed commit may have rolled back already
        }
        _requestId = 0;
        throw;
    }
    _writtenToDb = true;
    return _requestId;
}

void KReqbar::writeRequest(QSqlDatabase& /*db*/)
{
    // The URL's row, found by its hash.
    const QByteArray url = _theRequest._url.toUtf8();
    const QByteArray urlHash = QCryptographicHash::hash(url, QCryptographicHash::Sha1);
    KReqbarStatements& query = _statements;
    qint64 urlId = 0;
    if (!query.run("select id from reqbar_requests_urls where url_hash = ?", {urlHash}, "URL", &urlId)) {
        query.run("insert into reqbar_requests_urls (url_hash, url) values (?, ?)", {urlHash, text(url)},
                  "URL");
        urlId = query.lastInsertId();
    }

    runStatement(query,
                 "insert into reqbar_requests (page_id, url_id, status_code, method, start_time, "
                                "request_time, is_primary_page, "
                                "peak_memory_usage, data_size, memory_limit, http_raw_post_data, raw_output, "
                                "response_headers, request_headers) "
                                "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {text(_pageId), urlId, _theRequest._status,
                  text(_theRequest._method.isEmpty() ? QByteArray("GET") : _theRequest._method),
                  _theRequest._startTime.isNull() ? qint64(0) : _theRequest._startTime.toSecsSinceEpoch(),
                  _theRequest._requestTime, _isPrimaryPage ? 1 : 0, _theRequest._peakMemUsage, _rawOutput.size(),
                  _theRequest._memoryLimit, _rawPostData, _rawOutput, _responseHeaders, _requestHeaders},
                 "request");
    _requestId = int(query.lastInsertId());

    // Backtraces first: the other rows name their database ids.
    QList<qint64> backtraceIds;
    for (const QString& backtrace : _backtraces) {
        runStatement(query, "insert into reqbar_backtrace (backtrace) values (?)", {text(backtrace)},
                     "backtrace");
        backtraceIds << query.lastInsertId();
    }
    auto backtraceId = [&backtraceIds](int id) -> qint64 {
        return id >= 0 && id < backtraceIds.size() ? backtraceIds.at(id) : -1;
    };

    for (const SqlQuery& sql : _sqlQueries) {
        const QByteArray statementHash = QCryptographicHash::hash(sql.preparedStmt.toUtf8(), QCryptographicHash::Sha1);
        qint64 statementId = 0;
        if (!query.run("select id from reqbar_sql_statements where statement_hash = ?",
                       {statementHash}, "statement", &statementId)) {
            runStatement(query,
                         "insert into reqbar_sql_statements (statement_hash, prepared_statement, "
                                        "statement_explain) values (?, ?, ?)",
                         {statementHash, text(sql.preparedStmt), text(sql.explain)}, "statement");
            statementId = query.lastInsertId();
        }
        runStatement(query,
                     "insert into reqbar_sql_queries (request_id, prepared_statement_id, "
                                    "resolved_statement, status, rows_affected, "
                                    "query_time, error_message, transaction_id, file_name, line_number, backtrace_id) "
                                    "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {_requestId, statementId, text(sql.resolvedStmt), int(sql.status), sql.rowsAffected,
                      sql.executionTime, text(sql.errorMsg), sql.transactionId, text(sql.filename), sql.lineno,
                      backtraceId(sql.backtraceId)},
                     "query");
    }

    const qint64 dbTime = _breakdown.isEmpty() ? _theRequest._dbTime : microseconds(_breakdown.first().db);
    runStatement(
        query,
        "insert into reqbar_processing_breakdown (request_id, database_time, network_time, "
                       "local_time, php_time) values (?, ?, ?, ?, ?)",
        {_requestId, dbTime, _theRequest._networkTime, _theRequest._localTime,
         qMax(qint64(0), _theRequest._requestTime - dbTime - _theRequest._networkTime - _theRequest._localTime)},
        "breakdown");

    for (const PhpError& error : _phpErrors) {
        runStatement(query,
                     "insert into reqbar_log_entries (entry_time, request_id, type, message, filename, "
                                    "line, silenced, backtrace_id, sequence_id) values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {error.time, _requestId, QString::fromLatin1(errorTypeName(error.type)), text(error.message),
                      text(error.file), error.line, error.silenced ? 1 : 0, backtraceId(error.backtraceId),
                      error.sequenceId},
                     "log entry");
    }

    for (const KFunctionStats& stats : _functionsStats) {
        runStatement(query,
                     "insert into reqbar_functions_stats (request_id, function_name, function_scope, "
                                    "times_called, time_exclusive, time_inclusive, filename, line) "
                                    "values (?, ?, ?, ?, ?, ?, ?, ?)",
                     {_requestId, text(stats._functionName), text(stats._functionScope), stats._calls,
                      stats._exclusiveElapsed, stats._inclusiveElapsed, text(stats._fileName), stats._line},
                     "function statistics");
    }

    for (const QByteArray& key : _eventAggKeys) {
        runStatement(query,
                     "insert or ignore into reqbar_monitor_events (request_id, agg_key) values (?, ?)",
                     {_requestId, text(key)}, "event");
    }

    static const QByteArray start("start"), end("end");
    for (const SuperGlobal& sg : _superGlobals) {
        runStatement(query,
                     "insert into reqbar_superglobals_data (request_id, sg_name, data, sample_type) "
                                    "values (?, ?, ?, ?)",
                     {_requestId, text(sg.name), sg.data,
                      KReqbarStatements::Value::utf8(sg.sample == SAMPLE_START ? start : end)},
                     "super-global");
    }

    for (const KReqbarExceptionRecord& ex : _exceptions) {
        runStatement(query,
                     "insert into reqbar_exceptions (request_id, created_at, exception_text, "
                                    "exception_code, class_type, file_name, line_number, backtrace_id, sequence_id) "
                                    "values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {_requestId, ex._createdAt, text(ex._errorMessage), text(ex._errorCode), text(ex._classType),
                      text(ex._file), ex._line, backtraceId(ex._backtraceId), ex._sequenceId},
                     "exception");
    }

    for (const StorageEntry& entry : _storage) {
        runStatement(query,
                     "insert into reqbar_user_data (request_id, namespace, data_type, row_index, "
                                    "serialized_data) values (?, ?, ?, ?, ?)",
                     {_requestId, text(entry.ns), text(entry.dataType), text(entry.rowIndex), entry.serialized},
                     "extension data");
    }

    for (const auto& metadata : _metadata) {
        runStatement(query,
                     "insert into reqbar_extension_metadata (request_id, namespace, serialized_data) "
                                    "values (?, ?, ?)",
                     {_requestId, text(metadata.first), metadata.second}, "extension metadata");
    }
}

void KReqbar::removeEntries(const QList<int>& ids)
{
    QSqlDatabase db = database();
    // Every table that keeps rows of a request, by its request column.
    static const char* const tables[] = {
        "reqbar_sql_queries",       "reqbar_processing_breakdown", "reqbar_log_entries", "reqbar_functions_stats",
        "reqbar_monitor_events",    "reqbar_superglobals_data",    "reqbar_exceptions",  "reqbar_user_data",
        "reqbar_extension_metadata"};
    QStringList numbers;
    for (int id : ids)
        numbers << QString::number(id);
    const QString list = numbers.join(QLatin1Char(','));
    const QString where = ids.isEmpty() ? QString() : QStringLiteral(" where request_id in (%1)").arg(list);
    // All of the request's rows or none; a failure rolls back as the
    // transaction ends.
    std::optional<KDbTransaction> transaction;
    try {
        transaction.emplace(db);
    } catch (const KException&) {
        throw KException(QStringLiteral("Cannot remove toolbar entries: %1").arg(db.lastError().text()));
    }
    QSqlQuery query(db);
    auto run = [&](const QString& sql) {
        if (!query.exec(sql))
            throw KException(QStringLiteral("Cannot remove toolbar entries: %1").arg(query.lastError().text()));
    };
    for (const char* table : tables)
        run(QStringLiteral("delete from %1%2").arg(QLatin1String(table), where));
    run(ids.isEmpty() ? QStringLiteral("delete from reqbar_requests")
                      : QStringLiteral("delete from reqbar_requests where id in (%1)").arg(list));
    // Backtraces no row names any longer.
    run(QStringLiteral(
        "delete from reqbar_backtrace where id not in (select backtrace_id from reqbar_sql_queries "
        "union select backtrace_id from reqbar_log_entries union select backtrace_id from reqbar_exceptions)"));
    try {
        transaction->commit();
    } catch (const KException&) {
        throw KException(QStringLiteral("Cannot remove toolbar entries: %1").arg(db.lastError().text()));
    }
}

int KovoIsReqbarCollectionEnabled()
{
    return KReqbar::instance()->isCollectionEnabled() ? 1 : 0;
}

void KovoEnableReqbarCollection(int enable)
{
    KReqbar::instance()->setCollectionEnabled(enable != 0, false);
}

void KReqbar::cleanupDb(unsigned keepUrls)
{
    if (!_cleanupFailure.isEmpty())
        throw KException(_cleanupFailure);
    _cleanups.append(keepUrls);
    if (_dbPath.isEmpty() || !QFileInfo(_dbPath).isFile())
        return;
    QSqlDatabase db = database();
    QSqlQuery query(db);
    // The requests of the URLs seen last are kept.
    query.prepare(
        QStringLiteral("select id from reqbar_requests where url_id not in (select url_id from reqbar_requests "
                       "group by url_id order by max(id) desc limit ?)"));
    query.addBindValue(keepUrls);
    if (!query.exec())
        throw KException(QStringLiteral("Cannot trim the toolbar database: %1").arg(query.lastError().text()));
    QList<int> old;
    while (query.next())
        old << query.value(0).toInt();
    if (!old.isEmpty())
        removeEntries(old);
}
