/*
 * Collects the items of a log line in a KDebug object and hands the finished text to a sink when
 * that object is destroyed or flushed. Sinks sit in a fixed table indexed by stream id, with
 * stdout and stderr in the first two slots. A line within its stream's level builds its content
 * here, while a more detailed one can be kept in the sink's in-memory ring instead. When a line
 * with a listed message id arrives, the ring is emptied in front of it and the stream's level is
 * raised for a while. Separate mutexes guard registration, the rings and the cache setters; a line
 * itself has no lock and belongs to one thread.
 */
#include "KDebug.h"

#include "KCyclicBuffer.h"
#include "KDebugSink.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KMutex.h"
#include "KPrintable.h"

#include <QtCore/QFile>
#include <QtCore/QMutexLocker>
#include <QtCore/QSet>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

// A null slot means that no sink was ever stored there, and getSink then falls back to slot 1. An
// unregistered stream leaves a dummy sink instead, so its old id drops lines rather than sending
// them to stderr.
KDebug::SinkGate* KDebug::_sinkList[KDebug::MaxSinks] = {};
int KDebug::_nextSink = 2;
KDebug KDebug::_inactive;
const char* KDebug::_timestampFormat = KDebug::_TIMESTAMP_FORMAT_WITHOUT_MILLISECONDS;
bool KDebug::_printProcessIdAndThreadId = false;
bool KDebug::_disableStderrOut = false;
bool KDebug::_waitForDebugger = false;
// Indexed by level + 1, because KSYSTEM is -1: KSYSTEM reads entry 0 and KDBG3 (5) reads entry 6.
// A new level must keep this table and the enum in step.
const char* const KDebug::_debugLevelStrings[8] = {
    "SYSTEM", "ERROR", "WARNING", "NOTICE", "DBG1", "DBG2", "DBG3", "THE_LAST_DEBUG_LEVEL_SHOULD_NOT_BE_USED"};

namespace
{
// Never destroyed: lines may still be logged while static objects go away at exit.
KMutex& registrationMutex()
{
    static KMutex* mutex = new KMutex;
    return *mutex;
}

// Serialises insertion into (and dumps of) the cache rings.
KMutex& cacheMutex()
{
    // One mutex serves the rings of all sinks. Code that also needs settingsMutex takes that one
    // first, as setCacheLogifEnabledValue does; the reverse order could deadlock.
    static KMutex* mutex = new KMutex;
    return *mutex;
}

// Serialises the cache setters.
QMutex& settingsMutex()
{
    static QMutex* mutex = new QMutex;
    return *mutex;
}

// The standard sinks exist from the moment the library is loaded.
const bool standardSinksCreated = KDebug::getDebugLevel(KDebug::STDERR) >= KDebug::KSYSTEM;

const char* const DumpBanner = "************************ERROR/PROBLEM!!!!***************************";
const char* const DumpIntro = "Dropping the contents of the in memory cache logger";
} // namespace

// ---------------------------------------------------------------------------
// Registry

void KDebug::initStandardSinks()
{
    (void)standardSinksCreated;
    // Each slot is tested on its own, so repeated calls keep the existing sinks. Slot 1 is filled
    // last, which lets getSink take a non-null slot 1 as proof that both are there.
    if (!_sinkList[0])
        _sinkList[0] = createSink(stdout, KWARNING, QByteArray());
    if (!_sinkList[1])
        _sinkList[1] = createSink(stderr, KWARNING, QByteArray());
}

KDebug::KDebugSink* KDebug::getSink(StreamId id)
{
    // DEVNULL (-1) and ids from MaxSinks up give null, so callers must check the result. A valid
    // index whose slot is empty gives the stderr sink.
    const int index = id.id;
    if (index < 0 || index >= MaxSinks)
        return nullptr;
    if (Q_UNLIKELY(!_sinkList[1]))
        initStandardSinks();
    SinkGate* sink = _sinkList[index];
    return static_cast<KDebugSink*>(sink ? sink : _sinkList[1]);
}

KDebug::KDebugSink* KDebug::createSink(FILE* file, debug_level_t level, const QByteArray& streamName)
{
    return new KDebugSink(file, level, streamName);
}

KDebug::KDebugSink* KDebug::createSink(const char* path, debug_level_t level, const QByteArray& streamName)
{
    if (!path)
        return nullptr;
    // Appends like fopen(path, "a+b"), but never through a symbolic link nor
    // into a FIFO; a daemon's log is a file of its own.
    // Logs carry request data: never readable by others, whatever the umask.
    const int fd = KFileUtils::openSharedFile(QFile::decodeName(path), O_RDWR | O_APPEND | O_CREAT, 0660);
    if (fd < 0)
        return nullptr;
    // After a successful fdopen the FILE owns the descriptor, so it is closed by hand only on
    // failure.
    FILE* file = ::fdopen(fd, "a+b");
    if (!file) {
        ::close(fd);
        return nullptr;
    }
    KDebugSink* sink = createSink(file, level, streamName);
    sink->setFilePath(QByteArray(path));
    return sink;
}

KDebug::StreamId KDebug::registerStream(const QByteArray& streamName, const char* filePath)
{
    return registerStream(streamName, filePath, nullptr);
}

KDebug::StreamId KDebug::registerStream(const QByteArray& streamName, const char* filePath, int* openError)
{
    // The environment is checked before anything else, so a redirected stream takes no slot and
    // opens no file. If both variables are "1", stderr wins.
    if (qgetenv("KOVO_LOG_STDERR") == "1")
        return STDERR;
    if (qgetenv("KOVO_LOG_STDOUT") == "1")
        return STDOUT;

    std::lock_guard<KMutex> guard(registrationMutex());
    initStandardSinks();
    // Slots freed by unregisterStream are reused, the highest first.
    int slot = -1;
    for (int i = 2; i < _nextSink; ++i) {
        if (_sinkList[i] && _sinkList[i]->_isDummy)
            slot = i;
    }
    if (slot < 0) {
        if (_nextSink == MaxSinks)
            throw KException(QStringLiteral("Maximum number of KDebug streams (%1) exceeded").arg(MaxSinks));
        slot = _nextSink++;
    }
    // A new stream starts at KERROR, so it writes system and error lines until setDebugLevel
    // admits more.
    KDebugSink* sink = createSink(filePath, KERROR, streamName);
    if (!sink) {
        // The reported value must not be 0, since registerDaemonStream reads 0 as "nothing
        // failed"; EIO stands in when errno holds no reason. A null path is not reported.
        if (openError && filePath)
            *openError = errno != 0 ? errno : EIO;
        return STDERR;
    }
    // The dummy is removed only once its replacement is open. A failed open has already returned,
    // leaving the dummy in place for a later registration to reuse.
    delete static_cast<KDebugSink*>(_sinkList[slot]);
    _sinkList[slot] = sink;
    return StreamId(slot);
}

KDebug::StreamId KDebug::registerDaemonStream(const QByteArray& streamName, const char* filePath)
{
    int error = 0;
    const StreamId id = registerStream(streamName, filePath, &error);
    // The standard sinks asked for through the environment are no failure.
    if (error != 0)
        sayLogFileUnusable(filePath, error, QStringLiteral("standard error"));
    return id;
}

void KDebug::sayLogFileUnusable(const char* filePath, int error, const QString& linesGoTo)
{
    static QSet<QByteArray>* said = new QSet<QByteArray>;
    {
        // The same mutex is taken inside registerStream, which has released it before
        // registerDaemonStream gets here. The inner block ends before the printing, so slow output
        // on stderr does not hold up registrations.
        std::lock_guard<KMutex> guard(registrationMutex());
        if (said->contains(filePath))
            return;
        said->insert(filePath);
    }
    std::fprintf(stderr, "Cannot open the log file %s (%s): its lines go to %s\n", filePath, std::strerror(error),
                 linesGoTo.toLocal8Bit().constData());
    std::fflush(stderr);
}

void KDebug::unregisterStream(StreamId id)
{
    const int index = id.id;
    // The standard sinks in slots 0 and 1 cannot be unregistered.
    if (index < 2 || index >= MaxSinks || !_sinkList[index])
        return;
    KDebugSink* sink = static_cast<KDebugSink*>(_sinkList[index]);
    // The dummy takes the slot before the old sink is closed, so lines started from then on are
    // dropped. A KDebug keeps a plain pointer to its sink, so lines already begun on this stream
    // must be finished before this call.
    _sinkList[index] = new KDebugSink();
    sink->closeSink();
    delete sink;
}

void KDebug::setDebugLevel(StreamId id, int level)
{
    KDebugSink* sink = getSink(id);
    if (!sink)
        return;
    // KSYSTEM (-1) is out of range here as well and gives KERROR, as does 9, so error lines cannot
    // be switched off by this setter.
    sink->_globalDebugLevel = (level >= KERROR && level <= KDBG3) ? debug_level_t(level) : KERROR;
}

KDebug::debug_level_t KDebug::getDebugLevel(StreamId id)
{
    const KDebugSink* sink = getSink(id);
    return sink ? sink->_globalDebugLevel : KSYSTEM;
}

void KDebug::disableStderrOut(bool disable)
{
    _disableStderrOut = disable;
}

void KDebug::setTimestampWithMilliseconds(bool withMilliseconds)
{
    // The pointer itself is the switch: timestamp() compares it with the constant and never parses
    // the format text. It must therefore be one of these two constants, not a copy of their text.
    _timestampFormat = withMilliseconds ? _TIMESTAMP_FORMAT_WITH_MILLISECONDS : _TIMESTAMP_FORMAT_WITHOUT_MILLISECONDS;
}

void KDebug::setPrintProcessIdAndThreadId(bool print)
{
    _printProcessIdAndThreadId = print;
}

bool KDebug::getPrintProcessIdAndThreadId()
{
    return _printProcessIdAndThreadId;
}

void KDebug::setWaitForDebugger(bool wait)
{
    _waitForDebugger = wait;
}

bool KDebug::getWaitForDebugger()
{
    return _waitForDebugger;
}

void KDebug::setRotationSize(StreamId id, int megabytes)
{
    KDebugSink* sink = getSink(id);
    if (!sink)
        return;
    try {
        sink->setRotationSize(megabytes);
    } catch (const KException& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
}

// ---------------------------------------------------------------------------
// Starting lines

KDebug::KDebug()
    : _sink(nullptr), _debugLevel(DBG_LAST), _movedToNewLine(true), _space(true), _active(false), _hex(false),
      _firstTimeHeadline(true), _errorId(-1), _firstTimeErrorId(true)
{
}

KDebug::KDebug(KDebugSink* sink, debug_level_t level, int errorId)
    : _sink(sink), _debugLevel(level), _movedToNewLine(true), _space(true), _active(true), _hex(false),
      _firstTimeHeadline(true), _errorId(errorId), _firstTimeErrorId(true)
{
}

KDebug::~KDebug()
{
    // An object that received no items writes nothing, so the empty temporaries returned by create
    // and its siblings leave no trace. Exceptions must stop here, because one leaving a destructor
    // would end the process.
    try {
        if (!_content.isEmpty())
            flush();
        else if (!_newBufferItem.isEmpty())
            pushToCache(); // a suppressed line reaches the cache ring
    } catch (const KException& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
}

KDebug& KDebug::inactive()
{
    return _inactive;
}

void KDebug::endRaisedVerbosity(KDebugSink* sink)
{
    if (!sink->_cacheLogIfEnabled || !sink->_ifTimerForVerFive)
        return;
    // The difference is taken as unsigned, so a clock set back ends the raised period at once: -5
    // seconds becomes 4294967291, which is beyond any usual limit.
    const quint32 elapsed = quint32(QDateTime::currentSecsSinceEpoch() - sink->_dt.toSecsSinceEpoch());
    if (elapsed >= sink->_verbosityFiveSeconds) {
        sink->_globalDebugLevel = sink->_savedPrevDebugLevel;
        sink->_ifTimerForVerFive = false;
    }
}

KDebug KDebug::create(StreamId id, debug_level_t level)
{
    KDebug line = create_ex(-1, id, level);
    // Only lines without a message id are muted on the standard streams.
    if ((id.id == 0 || id.id == 1) && _disableStderrOut)
        return KDebug();
    return line;
}

KDebug KDebug::create_ex(int errorId, StreamId id, debug_level_t level)
{
    KDebugSink* sink = getSink(id);
    if (!sink || sink->_isDummy)
        return KDebug();
    // This comes before the level test, so the first line after the raised period is already
    // judged by the restored level.
    endRaisedVerbosity(sink);
    if (sink->_globalDebugLevel >= level)
        return KDebug(sink, level, errorId);
    return KDebug();
}

KDebug KDebug::doHandleCacheEnabled(StreamId id, debug_level_t level)
{
    return doHandleCacheEnabled_ex(-1, id, level);
}

KDebug KDebug::doHandleCacheEnabled_ex(int errorId, StreamId id, debug_level_t level)
{
    KDebugSink* sink = getSink(id);
    // Such a line is active and has a sink, but its level is above the sink's, so writesContent()
    // is false and its items go only to _newBufferItem, unless its id triggers a dump.
    if (sink && sink->_cacheLogIfEnabled)
        return KDebug(sink, level, errorId);
    return KDebug();
}

KDebug KDebug::startLine(StreamId id, debug_level_t level)
{
    // Higher numbers are more detailed. On a stream at KERROR (0), a KDBG1 line (3) takes the
    // cache path and a KSYSTEM line (-1) goes through create(). A null sink also goes there and
    // yields an inactive line.
    const KDebugSink* sink = getSink(id);
    if (sink && sink->_globalDebugLevel < level)
        return doHandleCacheEnabled(id, level);
    return create(id, level);
}

KDebug KDebug::startLine_ex(int errorId, StreamId id, debug_level_t level)
{
    const KDebugSink* sink = getSink(id);
    if (sink && sink->_globalDebugLevel < level)
        return doHandleCacheEnabled_ex(errorId, id, level);
    return create_ex(errorId, id, level);
}

bool KDebug::isSuppressedBeforeLoad(StreamId id, debug_level_t level)
{
    // getSink creates the standard sinks when needed, after which this applies the same test as
    // the inline isSuppressed. The two conditions must be changed together.
    const KDebugSink* sink = getSink(id);
    if (!sink || sink->_isDummy)
        return true;
    return !sink->_cacheLogIfEnabled && sink->_globalDebugLevel < level;
}

// ---------------------------------------------------------------------------
// Items

KDebug& KDebug::appendSigned(qint64 value)
{
    if (!_hex)
        return appendText(QByteArray::number(value));
    // The sign goes after the prefix ("0x-1a"), never as two's complement;
    // the magnitude is taken unsigned so the smallest value has one too.
    const quint64 magnitude = value < 0 ? 0 - quint64(value) : quint64(value);
    // In hex mode -26 gives "0x-1a", and the smallest qint64 gives "0x-8000000000000000".
    return appendText((value < 0 ? QByteArray("0x-") : QByteArray("0x")) + QByteArray::number(magnitude, 16));
}

KDebug& KDebug::appendUnsigned(quint64 value)
{
    return appendText(_hex ? QByteArray("0x") + QByteArray::number(value, 16) : QByteArray::number(value));
}

KDebug& KDebug::appendDouble(double value)
{
    // Six significant digits, with an exponent where that is shorter: 1234567.0 becomes
    // "1.23457e+06".
    return appendText(QByteArray::number(value, 'g', 6));
}

KDebug& KDebug::appendCString(const char* value)
{
    if (!value)
        return appendText(QByteArrayLiteral("(null)"), true);
    // fromRawData wraps the caller's characters without copying them. That is enough because
    // appendText copies them into the line's own buffers before it returns.
    return appendText(QByteArray::fromRawData(value, int(qstrlen(value))), true);
}

KDebug& KDebug::appendString(const QString& value)
{
    return appendText(value.toLatin1(), true);
}

KDebug& KDebug::appendPointer(const void* value)
{
    // Follows the hex flag like any other integer, so an address is printed in decimal unless
    // setHexMode(true) came first.
    return appendUnsigned(quint64(quintptr(value)));
}

KDebug& KDebug::appendPrintable(const KPrintable& value)
{
    return appendString(value.toString());
}

KDebug& KDebug::appendf(const char* format, ...)
{
    if (!_sink)
        return *this;
    va_list args;
    va_start(args, format);
    va_list copy;
    // The arguments are walked twice, first to measure and then to format. A va_list cannot be
    // reused after vsnprintf has consumed it, so the measuring pass gets a copy.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    QByteArray text;
    if (length > 0) {
        text.resize(length);
        // The size includes the terminating NUL, for which QByteArray keeps room behind its data.
        // A length of 6 thus passes 7 and keeps all six characters.
        std::vsnprintf(text.data(), size_t(length) + 1, format, args);
    }
    va_end(args);
    return appendText(text, true);
}

bool KDebug::writesContent() const
{
    // False for a line meant only for the cache. It is evaluated again for each item, because a
    // dump can raise the sink's level while a line is being built.
    return _active && _sink && !(_sink->_cacheLogIfEnabled && _sink->_globalDebugLevel < _debugLevel);
}

KDebug& KDebug::appendText(const QByteArray& text, bool mayEndLine)
{
    // Must run first: it may dump the ring and put this item into _content itself. It then sets
    // _cleanedCircularBuffer, and the test below returns so that the item is not added twice.
    doHandleCircularBuffer(text);
    if (!writesContent() || _sink->_cleanedCircularBuffer)
        return *this;
    // True for the first item and after an item that ended in a newline, so each part of a
    // multi-line message gets its own header. Only C strings, QStrings and appendf text can end a
    // line this way.
    if (_movedToNewLine)
        appendHeader();
    printErrorId();
    _content += text;
    if (mayEndLine && text.endsWith('\n'))
        _movedToNewLine = true;
    if (_space)
        _content += ' ';
    return *this;
}

void KDebug::beginList()
{
    // The header switches spacing back on, so it goes in before the list turns it off.
    if (_movedToNewLine && writesContent() && !_sink->_cleanedCircularBuffer)
        appendHeader();
    // With spacing off, the brackets and separators come out exactly as given; the list operator
    // ends with space(), so the integers 1 and 2 read "(1, 2) ".
    nospace();
    *this << "(";
}

KDebug& KDebug::space()
{
    _space = true;
    if (writesContent())
        _content += ' ';
    return *this;
}

KDebug& KDebug::nospace()
{
    _space = false;
    return *this;
}

KDebug& KDebug::setHexMode(bool hex)
{
    _hex = hex;
    return *this;
}

QByteArray KDebug::timestamp()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    char text[32];
    int length = std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                               local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    // The date and time take 19 characters and this part adds 4, well within the buffer.
    // Nanoseconds are cut, not rounded: 7654321 gives ".007".
    if (_timestampFormat == _TIMESTAMP_FORMAT_WITH_MILLISECONDS)
        length += std::snprintf(text + length, sizeof text - size_t(length), ".%03d", int(now.tv_nsec / 1000000));
    return QByteArray(text, length);
}

QByteArray KDebug::headerText() const
{
    QByteArray header;
    header.reserve(64);
    header += '[';
    const QByteArray& name = _sink->getStreamName();
    if (!name.isEmpty()) {
        header += name;
        header += ' ';
    }
    header += timestamp();
    header += ' ';
    if (_printProcessIdAndThreadId) {
        header += 'p';
        header += QByteArray::number(qint64(::getpid()));
        header += "/t";
        header += QByteArray::number(qint64(::pthread_self()));
        header += ' ';
    }
    // The bounds keep the index inside the eight names even for a level outside the enum.
    const int index = qBound(0, int(_debugLevel) + 1, 7);
    header += _debugLevelStrings[index];
    header += ']';
    return header;
}

void KDebug::appendHeader()
{
    _content += headerText();
    // Each header turns spacing back on, so a nospace() given before the first item does not last
    // beyond the header.
    _space = true;
    _content += ' ';
    _movedToNewLine = false;
}

QByteArray KDebug::zeroPaddedId(int errorId)
{
    // 42 becomes "00042"; an id of five or more digits, such as 123456, is left as it is.
    QByteArray text = QByteArray::number(errorId);
    while (text.size() < 5)
        text.prepend('0');
    return text;
}

void KDebug::printErrorId()
{
    // An id of -1 means the line has none. The flag limits the prefix to one per written line, and
    // flush() sets it again.
    if (_firstTimeErrorId && _errorId != -1) {
        _content += zeroPaddedId(_errorId);
        _content += ": ";
        _firstTimeErrorId = false;
    }
}

// ---------------------------------------------------------------------------
// Writing

void KDebug::flush()
{
    pushToCache();
    if (!_active || !_sink)
        return;
    if (!_content.isEmpty()) {
        // What follows a NUL byte is no part of the line.
        const int end = _content.indexOf('\0');
        if (end >= 0)
            _content.truncate(end);
        _content += '\n';
        _sink->writeLine(_content);
    }
    // Emptied so that the destructor, which runs after an explicit flush(), does not write the
    // same text again.
    _content.clear();
    _sink->reportFlushed();
    _firstTimeErrorId = true;
}

// ---------------------------------------------------------------------------
// Cache of suppressed lines

void KDebug::pushToCache()
{
    // The level is checked again here: if it has been raised since the item was collected, the
    // text is not put into the ring.
    if (!_sink || !_sink->_cBufferThreadSafe || !(_sink->_globalDebugLevel < _debugLevel))
        return;
    if (!_newBufferItem.isEmpty()) {
        std::lock_guard<KMutex> guard(cacheMutex());
        // Re-read under the lock: the setter may have released the ring meanwhile.
        if (_sink->_cBufferThreadSafe)
            _sink->_cBufferThreadSafe->insertItem(_newBufferItem);
    }
    _newBufferItem.clear();
    _firstTimeHeadline = true;
}

void KDebug::doHandleCircularBuffer(const QByteArray& item)
{
    KDebugSink* sink = _sink;
    if (!sink)
        return;
    // Ids are compared as text. A dump needs the cache to be on and something in the ring;
    // otherwise the item is treated like that of any other line.
    if (sink->_cacheLogIfEnabled && sink->_cBufferThreadSafe && !sink->_errorIDListDropBuffer.isEmpty()
        && sink->_errorIDListDropBuffer.contains(QString::number(_errorId))) {
        std::lock_guard<KMutex> guard(cacheMutex());
        KCyclicBuffer<KMutex>* ring = sink->_cBufferThreadSafe;
        if (ring && !ring->isEmpty()) {
            // The history that led to this fault goes in front of the line.
            appendHeader();
            _content += DumpBanner;
            _content += '\n';
            appendHeader();
            _content += DumpIntro;
            _content += '\n';
            // The cached lines already carry their own headers, so they are copied as they are.
            // Extracting them empties the ring, which keeps the next item of this line from
            // starting another dump.
            while (!ring->isEmpty()) {
                _content += ring->extractItem();
                _content += '\n';
            }
            appendHeader();
            _content += "Fault ";
            _content += zeroPaddedId(_errorId);
            _content += ": ";
            _content += item;
            sink->_cleanedCircularBuffer = true;
            _movedToNewLine = !item.isEmpty() && item.endsWith('\n');
            // The old level must be saved before it is overwritten, since endRaisedVerbosity
            // restores it from here. While _ifTimerForVerFive is set, no new items are collected
            // for the ring.
            sink->_savedPrevDebugLevel = sink->_globalDebugLevel;
            sink->_globalDebugLevel = KDBG3;
            sink->_ifTimerForVerFive = true;
            sink->_dt = QDateTime::currentDateTime();
            return;
        }
    }

    // The flag covers just the item that caused the dump; the next item on this sink clears it and
    // is appended in the usual way.
    if (sink->_cleanedCircularBuffer)
        sink->_cleanedCircularBuffer = false;
    // Collects an item only while the cache is on, the line is above the sink's level and no
    // raised period is running, because during that period detailed lines are written directly.
    if (item.isEmpty() || !sink->_cBufferThreadSafe || sink->_ifTimerForVerFive
        || !(sink->_globalDebugLevel < _debugLevel) || !sink->_cacheLogIfEnabled)
        return;
    if (_firstTimeHeadline) {
        // The cached line has its own header, with two blanks before its first item.
        _newBufferItem += headerText();
        _newBufferItem += ' ';
        if (_errorId != -1) {
            _newBufferItem += zeroPaddedId(_errorId);
            _newBufferItem += ": ";
        }
        _newBufferItem += ' ';
        _firstTimeHeadline = false;
    }
    _newBufferItem += item;
    _newBufferItem += ' ';
}

void KDebug::setCacheLogifEnabledValue(StreamId id, bool enabled)
{
    QMutexLocker locker(&settingsMutex());
    KDebugSink* sink = getSink(id);
    if (!sink)
        return;
    try {
        // The ring is created before the flag is set, so an enabled cache has a ring to fill. If
        // creation throws, the flag keeps its old value.
        if (enabled && !sink->_cBufferThreadSafe) {
            // The configured size is read only here. To resize an existing ring, switch the cache
            // off, set the size and switch it on again, which discards the cached lines. Zero or a
            // negative size gives 100.
            const qint64 capacity = sink->_maxLogCacheSize > 0 ? sink->_maxLogCacheSize : 100;
            sink->_cBufferThreadSafe = new KCyclicBuffer<KMutex>(quint64(capacity));
        }
        sink->_cacheLogIfEnabled = enabled;
        if (!enabled && sink->_cBufferThreadSafe) {
            std::lock_guard<KMutex> guard(cacheMutex());
            KCyclicBuffer<KMutex>* ring = sink->_cBufferThreadSafe;
            // The pointer is cleared under cacheMutex, and pushToCache reads it again under the
            // same lock, so it finds either a live ring or null, never one being deleted.
            sink->_cBufferThreadSafe = nullptr;
            ring->clean();
            delete ring;
        }
    } catch (const KException& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
}

bool KDebug::getCacheLogifEnabledValue(StreamId id)
{
    const KDebugSink* sink = getSink(id);
    return sink && sink->_cacheLogIfEnabled;
}

void KDebug::setCacheLogSize(StreamId id, qint64 lines)
{
    QMutexLocker locker(&settingsMutex());
    if (KDebugSink* sink = getSink(id))
        sink->_maxLogCacheSize = lines;
}

qint64 KDebug::getCacheLogSize(StreamId id)
{
    const KDebugSink* sink = getSink(id);
    return sink ? sink->_maxLogCacheSize : 0;
}

void KDebug::setSecForVerbosityFive(StreamId id, quint32 seconds)
{
    QMutexLocker locker(&settingsMutex());
    // Read when the next line is created, so a change also affects a raised period already
    // running; 0 ends it at that line.
    if (KDebugSink* sink = getSink(id))
        sink->_verbosityFiveSeconds = seconds;
}

quint32 KDebug::getSecForVerbosityFive(StreamId id)
{
    const KDebugSink* sink = getSink(id);
    return sink ? sink->_verbosityFiveSeconds : 0;
}

void KDebug::setErrorIdListBufferTrigger(StreamId id, const QString& idList)
{
    QMutexLocker locker(&settingsMutex());
    // Entries are not trimmed and must match the plain decimal id: "17,42" triggers on 42, while
    // "17, 42" or "00042" does not. Empty entries are dropped, so "17,,42" gives two ids.
    if (KDebugSink* sink = getSink(id))
        sink->_errorIDListDropBuffer = idList.split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QStringList KDebug::getErrorIdListBufferTrigger(StreamId id)
{
    const KDebugSink* sink = getSink(id);
    return sink ? sink->_errorIDListDropBuffer : QStringList();
}

void KDebug::setErrorIdForBufferDrop(StreamId id, int errorId)
{
    QMutexLocker locker(&settingsMutex());
    if (KDebugSink* sink = getSink(id))
        sink->_errIdDropBuffer = errorId;
}

int KDebug::getErrorIdForBufferDrop(StreamId id)
{
    const KDebugSink* sink = getSink(id);
    return sink ? sink->_errIdDropBuffer : -1;
}
