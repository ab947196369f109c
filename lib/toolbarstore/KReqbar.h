#ifndef KREQBAR_H
#define KREQBAR_H

#include "KDebug.h"
#include "KFunctionStats.h"
#include "KReqbarExceptionRecord.h"
#include "KReqbarRequest.h"
#include "KReqbarStatements.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdarg>
#include <sys/time.h>
#include <sys/types.h>

class IBacktraceGenerator;
class KovoServerInfo;
class QSqlDatabase;

/// The toolbar data store of the process (the part the engine extensions
/// call). It gathers the current request's data while collection is on and
/// writes it once, at request end, into the toolbar database
/// "<db dir>/reqbar.db" (tables of the shipped "reqbar_sqlite_create_database.sql").
/// Collection has two switches: event collection and collection as a whole.
class KReqbar
{
public:
    enum SG_SAMPLING_TYPE
    {
        SAMPLE_START = 0,
        SAMPLE_END = 1
    };

    /// One SQL query of the request.
    struct SqlQuery {
        enum QUERY_STATUS
        {
            QUERY_UNKNOWN = -1,
            QUERY_FAIL = 0,
            QUERY_SUCCESS = 1,
            QUERY_WARNING = 2,
            QUERY_ASYNC_EXEC = 3
        };
        QString preparedStmt;
        QString resolvedStmt;
        QUERY_STATUS status = QUERY_UNKNOWN;
        QString explain;
        int rowsAffected = -2; // not yet known
        bool hasBoundValues = false;
        qint64 executionTime = 0; // microseconds
        QString errorMsg;
        qint64 transactionId = -1; // none
        int backtraceId = -1;      // none
        int lineno = -1;
        QString filename;
    };

    /// One error, warning or notice of the request.
    struct PhpError {
        qint64 time = 0; // seconds since the epoch
        int type = 0;
        QString message;
        QString file;
        int line = 0;
        bool silenced = false;
        int backtraceId = -1;
        qint64 sequenceId = 0;
    };

    /// One kept inspection profile.
    struct OxlenReference {
        qint64 id = 0;
        qint64 startTime = 0;
        qint64 timeTag = 0;
    };
    typedef QList<OxlenReference> OxlenReferencesList_t;

    typedef KReqbarRequest Request;

    /// The process's store, created on first use.
    static KReqbar* instance();
    /// Destroys the store (module shutdown, and before a new initialisation).
    static void release();

    /// Binds the store to the installation's toolbar database and, when
    /// `createDatabase` is set, creates that file from the shipped scripts
    /// when it is missing or empty. False (logged) when the database cannot
    /// be made; the store then collects without persisting.
    bool initialize(const KovoServerInfo& info, KDebug::StreamId log, bool standalone, bool createDatabase = true);
    /// The database file the store writes (empty before initialize).
    const QString& databasePath() const { return _dbPath; }
    bool isStandalone() const { return _standalone; }

    bool isEventCollectionEnabled() const { return _eventCollectionEnabled; }
    bool isCollectionEnabled() const { return _isCollectionEnabled; }
    bool isCollecting() const { return _isCollectionEnabled; }

    /// Switches collection; when `updateEventCollection` is set the event
    /// collection switch follows it.
    void setCollectionEnabled(bool enabled, bool updateEventCollection);
    void setBarEnabled(bool enabled) { _barEnabled = enabled; }

    /// Request start: forgets the last request and turns collection and the bar on.
    void reset();
    void setRequest(const QString& url) { _theRequest._url = url; }
    const Request& getRequest() const { return _theRequest; }
    void setRequestMethod(const QByteArray& method) { _theRequest._method = method; }
    void setRequestStatus(int status) { _theRequest._status = status; }
    void setRequestTime(qint64 microseconds) { _theRequest._requestTime = microseconds; }
    bool isCliRequest() const { return _isCliRequest; }
    /// Whether the user agent names a browser of the toolbar's dictionary.
    bool isAgentAllowed(const QByteArray& userAgent) const;
    /// Page templates with their placeholders "$(REQBAR_PAGE_ID)",
    /// "$(REQBAR_ACCESS_TOKEN)" and "$(KOVOSERVER_UI)".
    QByteArray getHeaderTemplate() const;
    QByteArray getFooterTemplate() const;

    /// The aggregation key of one event of the current request.
    void addEventAggKey(const QByteArray& aggKey);
    /// Time spent in the request by kind: database, (unused), sending output, (unused).
    void addProcessingBreakdownData(const timeval& dbTime, const timeval& reserved1, const timeval& outputTime,
                                    const timeval& reserved2);

    /// Query records: the store keeps a copy; ids are valid for the rest of the request.
    int addRequestSqlQuery(const SqlQuery& query);
    /// A copy of the record (a new record for an unknown id).
    SqlQuery getRequestSqlQuery(int id) const;
    /// False for an unknown id.
    bool replaceRequestSqlQuery(int id, const SqlQuery& query);
    const QList<SqlQuery>& sqlQueries() const { return _sqlQueries; }

    /// A backtrace text; the id goes to error, query and exception records.
    int addBacktrace(const QString& backtrace);
    const QStringList& backtraces() const { return _backtraces; }
    void addPhpError(int type, const QString& file, int line, const QString& message, int backtraceId);
    /// As addPhpError, the message formatted from a printf format and its
    /// arguments. Throws KException for a null format.
    void addPhpErrorWithArgs(int type, const QString& file, int line, const char* format, int backtraceId, va_list args);
    const QList<PhpError>& phpErrors() const { return _phpErrors; }
    /// Empties the list of errors (the toolbar's request end).
    void clearPhpErrors() { _phpErrors.clear(); }
    void addSerializedSuperGlobal(const QByteArray& name, const QByteArray& serialized, SG_SAMPLING_TYPE sample);

    /// Rows of an inspection extension's data and its metadata.
    void addStorageEntry(const QByteArray& ns, const QByteArray& dataType, const QByteArray& rowIndex,
                         const QByteArray& serialized);
    void clearStorageEntriesForExtension(const QByteArray& ns);
    void addExtensionsMetadata(const QByteArray& ns, const QByteArray& serialized);
    struct StorageEntry {
        QByteArray ns;
        QByteArray dataType;
        QByteArray rowIndex;
        QByteArray serialized;
    };
    const QList<StorageEntry>& storageEntries() const { return _storage; }
    /// The index file ("oxlen.php") of every extension folder under `dir`,
    /// in folder-name order: the order they run in.
    QStringList loadExtensionsIndexFiles(const QString& dir) const;

    QByteArray& requestHeaders() { return _requestHeaders; }
    QByteArray& rawPostData() { return _rawPostData; }
    QHash<QByteArray, KFunctionStats>& getFunctionsStats() { return _functionsStats; }
    QList<KReqbarExceptionRecord>& getExceptions() { return _exceptions; }
    /// One sequence for log entries and exceptions, so the toolbar shows them in order.
    qint64 nextLogExceptionsSequence() { return ++_sequence; }
    /// Takes the generator over, deleting the one held before.
    void setBacktraceGenerator(IBacktraceGenerator* generator);

    /// Whether write() stores requests: off in the toolbar's read-only mode,
    /// where what only the database would keep (samples, the raw body, the
    /// request's headers) is not collected either.
    bool keepsRequests() const { return _enableDatabaseWrite; }
    /// Writes the request's data into the database once; later calls of the
    /// same request do nothing. Returns the request's id (0: not written).
    /// Throws KException when the database refuses the data.
    int write();
    /// The database id of the current request; 0 before write.
    int getRequestId() const { return _requestId; }
    /// Removes the requests of the ids (every request for an empty list)
    /// with their data. Throws KException on a database failure.
    void removeEntries(const QList<int>& ids);

    Request* currentRequest() { return &_theRequest; }

    /// What the store took for the request so far.
    const QList<QByteArray>& eventAggKeys() const { return _eventAggKeys; }
    struct Breakdown {
        timeval db;
        timeval reserved1;
        timeval output;
        timeval reserved2;
    };
    const QList<Breakdown>& processingBreakdown() const { return _breakdown; }
    /// Forgets the request's data (request end).
    void clearRequest();

    /// Trims the toolbar database to the requests of the last `keepUrls`
    /// URLs. Throws KException when the store cannot be trimmed.
    void cleanupDb(unsigned keepUrls);
    /// The numbers asked for so far; every clean-up fails with this text
    /// while it is not empty (for tests).
    const QList<unsigned>& cleanups() const { return _cleanups; }
    void setCleanupFailure(const QString& text) { _cleanupFailure = text; }

    // State the extensions read and write directly.
    bool _isCollectionEnabled = false;
    bool _eventCollectionEnabled = false;
    bool _barEnabled = false;
    bool _isCliRequest = false;
    bool _headerInserted = false;
    bool _footerInserted = false;
    QByteArray _heldBackText;
    QByteArray _rawOutput;
    QByteArray _responseHeaders;
    bool _actionRequest = false;
    QByteArray _actionName;
    QByteArray _actionFunctionOutput;
    QByteArray _pageId;
    bool _isPrimaryPage = true;
    bool _writtenToDb = false;
    /// Off: write() keeps the request out of the database (the toolbar's
    /// read-only mode).
    bool _enableDatabaseWrite = true;
    void (*_collectionCallback)(bool enabled) = nullptr;
    IBacktraceGenerator* _backtraceGenerator = nullptr;
    QSet<QString> _disabledPlugins; // index files that failed; kept for the process
    Request _theRequest;

private:
    KReqbar() = default;
    ~KReqbar();
    KReqbar(const KReqbar&) = delete;
    KReqbar& operator=(const KReqbar&) = delete;

    QSqlDatabase database() const;
    /// Switches a fresh connection to a write-ahead log without syncing.
    void useWriteAheadLog(const QSqlDatabase& db) const;
    /// The database file exists and is not empty (asked at every request).
    bool databaseFileHasData() const;
    /// What the file system says of the database file, to tell whether it
    /// changed since the dictionary was last looked at.
    struct FileLook {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        qint64 modified = 0; // nanoseconds
        qint64 changed = 0;  // nanoseconds
        bool operator==(const FileLook& o) const
        {
            return device == o.device && inode == o.inode && size == o.size && modified == o.modified
                && changed == o.changed;
        }
    };
    /// The database file's look; false when it is missing or empty.
    bool lookAtDatabaseFile(FileLook* look) const;
    void writeRequest(QSqlDatabase& db);

    QString _dbPath;
    QString _connectionName;
    bool _standalone = false;
    KDebug::StreamId _log = KDebug::STDERR;
    QList<QByteArray> _eventAggKeys;
    QList<Breakdown> _breakdown;
    QList<SqlQuery> _sqlQueries;
    QStringList _backtraces;
    QList<PhpError> _phpErrors;
    QList<StorageEntry> _storage;
    QList<QPair<QByteArray, QByteArray>> _metadata;
    struct SuperGlobal {
        QByteArray name;
        QByteArray data;
        SG_SAMPLING_TYPE sample;
    };
    QList<SuperGlobal> _superGlobals;
    QByteArray _requestHeaders;
    QByteArray _rawPostData;
    QHash<QByteArray, KFunctionStats> _functionsStats;
    QList<KReqbarExceptionRecord> _exceptions;
    qint64 _sequence = 0;
    int _requestId = 0;
    QList<unsigned> _cleanups;
    QString _cleanupFailure;
    mutable KReqbarStatements _statements;
    // The user-agent dictionary as last read, and the database's data version then.
    mutable QList<QByteArray> _agentMarks;
    mutable qint64 _agentMarksVersion = 0;
    mutable bool _agentMarksRead = false;
    mutable quint64 _agentMarksGeneration = 0; // moves at every reading of the dictionary
    // The database file as the data version was last asked (none: a file
    // never has size 0 here), and whether that look may stand for the
    // version (see isAgentAllowed).
    mutable FileLook _agentFileLook;
    mutable bool _agentFileWal = true; // the connection's journal mode at that look
    mutable bool _agentFileLookTrusted = false;
    // The mark the last allowed agent held, and the generation of its list (0: the built-in one).
    mutable QByteArray _lastAgentMark;
    mutable quint64 _lastAgentMarkGeneration = 0;
    mutable QByteArray _dbPathBytes;

    static KReqbar* s_instance;
};

/// The collection switch as plain functions: 1 on, 0 off.
extern "C" int KovoIsReqbarCollectionEnabled();
extern "C" void KovoEnableReqbarCollection(int enable);

#endif // KREQBAR_H
