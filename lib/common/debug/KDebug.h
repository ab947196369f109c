#ifndef KDEBUG_H
#define KDEBUG_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdio>

class KPrintable;

/// One log line being built, and the process-wide registry of log streams.
///
/// A line is started at a logging site (KLOG / kDebugError(...) below), values
/// are streamed into it, and it is written when the temporary object dies:
///
///     KLOG(LOG, KDebug::KWARNING) << "cannot open" << path;
///
/// Streams are registered by name with a file; their lines read
/// "[<name> <dd.MM.yyyy hh:mm:ss> <LEVEL>] item item ...".
class KDebug
{
public:
    enum debug_level_t : qint32
    {
        KSYSTEM = -1,
        KERROR = 0,
        KWARNING = 1,
        KNOTICE = 2,
        KDBG1 = 3,
        KDBG2 = 4,
        KDBG3 = 5,
        DBG_LAST = 6
    };

    /// Handle of a log stream: the index of its slot in the registry.
    class StreamId
    {
    public:
        /// A stream id that was never assigned logs to standard error.
        constexpr StreamId() : id(1) {}
        qint32 getId() const { return id; }
        bool isDevNull() const { return id == -1; }
        bool operator==(const StreamId& other) const { return id == other.id; }
        bool operator!=(const StreamId& other) const { return id != other.id; }

    private:
        friend class KDebug;
        constexpr explicit StreamId(qint32 value) : id(value) {}
        qint32 id;
    };

    /// Swallows everything.
    static const StreamId DEVNULL;
    static const StreamId STDOUT;
    static const StreamId STDERR;

    class KDebugSink;

    // --- registry -------------------------------------------------------
    /// Opens (appends to) the file and gives the stream a slot; a file that
    /// cannot be opened gives STDERR. KOVO_LOG_STDERR=1 / KOVO_LOG_STDOUT=1
    /// send every stream to the standard sink instead. Throws KException when
    /// all slots are taken.
    static StreamId registerStream(const QByteArray& streamName, const char* filePath);
    /// As registerStream, for a daemon's log file: one that cannot be opened
    /// is said on standard error, once per file and process, with the reason
    /// and where the lines go instead, so that the operator learns it.
    static StreamId registerDaemonStream(const QByteArray& streamName, const char* filePath);
    /// Says on standard error, once per file and process, that the log file
    /// cannot be opened (`error` an errno value) and where its lines go.
    static void sayLogFileUnusable(const char* filePath, int error, const QString& linesGoTo);
    static void unregisterStream(StreamId id);
    /// 0-5; other values give KERROR.
    static void setDebugLevel(StreamId id, int level);
    /// KSYSTEM for DEVNULL (nothing but system lines would be written).
    static debug_level_t getDebugLevel(StreamId id);
    static void disableStderrOut(bool disable);
    static void setTimestampWithMilliseconds(bool withMilliseconds);
    static void setPrintProcessIdAndThreadId(bool print);
    static bool getPrintProcessIdAndThreadId();
    static void setWaitForDebugger(bool wait);
    static bool getWaitForDebugger();
    /// Crash report on SIGSEGV and SIGABRT to the stream (KCrashHandler.cpp);
    /// later calls change only the stream.
    static void registerCrashHandler(StreamId stream);

    /// Size rotation of the stream's file, in MB (0 = off).
    static void setRotationSize(StreamId id, int megabytes);
    /// How long a line waits for another process's rotation of its file, or
    /// a rotation for a lock another process holds on it, before going on
    /// without (5000 ms); once a sink has waited for a lock that was no
    /// rotation, it waits for none again. Tests set it short.
    static void setLogLockWaitLimitMs(int limitMs);

    // --- starting lines -------------------------------------------------
    static KDebug create(StreamId id, debug_level_t level);
    static KDebug create_ex(int errorId, StreamId id, debug_level_t level);
    static KDebug& inactive();

    /// The logging-site rule: a line above its stream's level goes only to the
    /// stream's cache (when that is on), any other line through create().
    static KDebug startLine(StreamId id, debug_level_t level);
    static KDebug startLine_ex(int errorId, StreamId id, debug_level_t level);
    /// True when a line at this level would leave no trace at all (dropped and
    /// not cached), so the logging site can skip building it. Inline: it runs
    /// for every suppressed statement of every hot path.
    static bool isSuppressed(StreamId id, debug_level_t level)
    {
        const unsigned index = unsigned(id.id);
        if (index >= unsigned(MaxSinks))
            return true;
        const SinkGate* gate = _sinkList[index] ? _sinkList[index] : _sinkList[1];
        if (Q_UNLIKELY(!gate))
            return isSuppressedBeforeLoad(id, level);
        return gate->_isDummy || (!gate->_cacheLogIfEnabled && gate->_globalDebugLevel < level);
    }

    // --- cache of suppressed lines ------------------------------------------
    static void setCacheLogifEnabledValue(StreamId id, bool enabled);
    static bool getCacheLogifEnabledValue(StreamId id);
    /// Capacity of a cache created later; 0 means 100 lines.
    static void setCacheLogSize(StreamId id, qint64 lines);
    static qint64 getCacheLogSize(StreamId id);
    static void setSecForVerbosityFive(StreamId id, quint32 seconds);
    static quint32 getSecForVerbosityFive(StreamId id);
    /// Comma-separated message ids whose lines dump the cache.
    static void setErrorIdListBufferTrigger(StreamId id, const QString& idList);
    static QStringList getErrorIdListBufferTrigger(StreamId id);
    static void setErrorIdForBufferDrop(StreamId id, int errorId);
    static int getErrorIdForBufferDrop(StreamId id);
    static KDebug doHandleCacheEnabled(StreamId id, debug_level_t level);
    static KDebug doHandleCacheEnabled_ex(int errorId, StreamId id, debug_level_t level);

    // --- the line -------------------------------------------------------
    KDebug(const KDebug& other) = default;
    ~KDebug();

    KDebug& operator<<(bool value) { return _sink ? appendText(value ? "true" : "false") : *this; }
    KDebug& operator<<(char value) { return _sink ? appendText(QByteArray(1, value)) : *this; }
    KDebug& operator<<(short value) { return _sink ? appendSigned(value) : *this; }
    KDebug& operator<<(unsigned short value) { return _sink ? appendUnsigned(value) : *this; }
    KDebug& operator<<(int value) { return _sink ? appendSigned(value) : *this; }
    KDebug& operator<<(unsigned int value) { return _sink ? appendUnsigned(value) : *this; }
    KDebug& operator<<(long value) { return _sink ? appendSigned(value) : *this; }
    KDebug& operator<<(unsigned long value) { return _sink ? appendUnsigned(value) : *this; }
    KDebug& operator<<(long long value) { return _sink ? appendSigned(value) : *this; }
    KDebug& operator<<(unsigned long long value) { return _sink ? appendUnsigned(value) : *this; }
    KDebug& operator<<(float value) { return _sink ? appendDouble(value) : *this; }
    KDebug& operator<<(double value) { return _sink ? appendDouble(value) : *this; }
    KDebug& operator<<(const char* value) { return _sink ? appendCString(value) : *this; }
    KDebug& operator<<(QChar value) { return _sink ? appendString(QString(value)) : *this; }
    KDebug& operator<<(const QString& value) { return _sink ? appendString(value) : *this; }
    KDebug& operator<<(QLatin1String value) { return _sink ? appendString(QString(value)) : *this; }
    KDebug& operator<<(const QByteArray& value) { return _sink ? appendText(value) : *this; }
    KDebug& operator<<(const void* value) { return _sink ? appendPointer(value) : *this; }
    KDebug& operator<<(const KPrintable& value) { return _sink ? appendPrintable(value) : *this; }
    KDebug& operator<<(KDebug& (*manipulator)(KDebug&)) { return manipulator(*this); }

    /// "(", the elements separated by ", ", ")" and a blank.
    template <class T>
    KDebug& operator<<(const QList<T>& list)
    {
        if (!_sink)
            return *this;
        beginList();
        for (int i = 0; i < list.size(); ++i) {
            if (i > 0)
                *this << ", ";
            *this << list.at(i);
        }
        *this << ")";
        return space();
    }

    /// A printf-formatted item.
    KDebug& appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    /// Space mode on (a blank after every item), and one blank now.
    KDebug& space();
    KDebug& nospace();
    /// Integers and pointers in hexadecimal ("0x1f") for the rest of the line.
    KDebug& setHexMode(bool hex);
    /// Writes the line now.
    void flush();
    /// The message id prefix ("00042: "), once per written line.
    void printErrorId();

private:
    friend class KDebugSink;

    /// The part of a sink that the logging site reads: the base of KDebugSink,
    /// declared here so that isSuppressed can be inline.
    struct SinkGate
    {
        debug_level_t _globalDebugLevel;
        bool _cacheLogIfEnabled;
        bool _isDummy;
    };
    static bool isSuppressedBeforeLoad(StreamId id, debug_level_t level);

    KDebug();
    KDebug(KDebugSink* sink, debug_level_t level, int errorId);
    KDebug& operator=(const KDebug&) = delete;

    KDebug& appendSigned(qint64 value);
    KDebug& appendUnsigned(quint64 value);
    KDebug& appendDouble(double value);
    KDebug& appendCString(const char* value);
    KDebug& appendString(const QString& value);
    KDebug& appendPointer(const void* value);
    KDebug& appendPrintable(const KPrintable& value);
    /// The common rule: cache hand-off, header, id prefix, text, blank.
    KDebug& appendText(const QByteArray& text, bool mayEndLine = false);
    void beginList();
    bool writesContent() const;
    void appendHeader();
    QByteArray headerText() const;
    void doHandleCircularBuffer(const QByteArray& item);
    void pushToCache();

    static KDebugSink* getSink(StreamId id);
    /// registerStream; `openError` (when given) gets the errno of a file
    /// that could not be opened.
    static StreamId registerStream(const QByteArray& streamName, const char* filePath, int* openError);
    static KDebugSink* createSink(const char* path, debug_level_t level, const QByteArray& streamName);
    static KDebugSink* createSink(FILE* file, debug_level_t level, const QByteArray& streamName);
    static void initStandardSinks();
    static void endRaisedVerbosity(KDebugSink* sink);
    static QByteArray timestamp();
    static QByteArray zeroPaddedId(int errorId);

    KDebugSink* _sink;
    QByteArray _newBufferItem;
    debug_level_t _debugLevel;
    bool _movedToNewLine;
    bool _space;
    QByteArray _content;
    bool _active;
    bool _hex;
    bool _firstTimeHeadline;
    int _errorId;
    bool _firstTimeErrorId;

    static const int MaxSinks = 50;
    /// Owner of every sink (KDebugSink objects); the slot index is the stream id.
    static SinkGate* _sinkList[MaxSinks];
    static int _nextSink;
    static KDebug _inactive;
    static constexpr const char* _TIMESTAMP_FORMAT_WITHOUT_MILLISECONDS = "dd.MM.yyyy hh:mm:ss";
    static constexpr const char* _TIMESTAMP_FORMAT_WITH_MILLISECONDS = "dd.MM.yyyy hh:mm:ss.zzz";
    static const char* _timestampFormat;
    static bool _printProcessIdAndThreadId;
    static bool _disableStderrOut;
    static bool _waitForDebugger;
    static const char* const _debugLevelStrings[8];
};

inline constexpr KDebug::StreamId KDebug::DEVNULL{-1};
inline constexpr KDebug::StreamId KDebug::STDOUT{0};
inline constexpr KDebug::StreamId KDebug::STDERR{1};

#define KOVO_LOG_JOIN2(a, b) a##b
#define KOVO_LOG_JOIN(a, b) KOVO_LOG_JOIN2(a, b)
#define KOVO_LOG_ONCE KOVO_LOG_JOIN(kovoLogOnce_, __LINE__)

/// The logging site: `KLOG(LOG, KDebug::KERROR) << a << b;` builds nothing at
/// all when the line would be dropped. (A one-pass loop rather than if/else, so
/// that it nests under an unbraced `if` without a dangling else.)
#define KLOG(streamId, level)                                                                                        \
    for (bool KOVO_LOG_ONCE = !KDebug::isSuppressed((streamId), (level)); KOVO_LOG_ONCE; KOVO_LOG_ONCE = false)       \
    KDebug::startLine((streamId), (level))

/// A logging site whose line carries a message id ("00042: " before its items).
#define KLOG_EX(errorId, streamId, level)                                                                            \
    for (bool KOVO_LOG_ONCE = !KDebug::isSuppressed((streamId), (level)); KOVO_LOG_ONCE; KOVO_LOG_ONCE = false)       \
    KDebug::startLine_ex((errorId), (streamId), (level))

#define kDebugSystem(streamId) KLOG(streamId, KDebug::KSYSTEM)
#define kDebugError(streamId) KLOG(streamId, KDebug::KERROR)
#define kDebugWarning(streamId) KLOG(streamId, KDebug::KWARNING)
#define kDebugNotice(streamId) KLOG(streamId, KDebug::KNOTICE)
#define kDebug1(streamId) KLOG(streamId, KDebug::KDBG1)
#define kDebug2(streamId) KLOG(streamId, KDebug::KDBG2)
#define kDebug3(streamId) KLOG(streamId, KDebug::KDBG3)

#endif // KDEBUG_H
