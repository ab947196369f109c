#include "KMEvent.h"

#include "KMStreamFormat.h"

#include <QtCore/QDataStream>
#include <QtCore/QTextStream>

#include <ctime>
#include <mutex>
#include <pthread.h>
#include <random>
#include <unistd.h>

namespace
{
// Random seeds come from one generator private to this class, seeded once per
// process: a forked worker seeds its own on first use, and events made within
// the same second still get different seeds. The shared rand() state is left alone.
// A fork is noticed through fork handlers rather than a getpid() call per
// event (a system call, which the event daemon paid for every report it read);
// they also hold the lock across the fork, so a child never inherits it taken.
struct SeedState
{
    std::mutex mutex;
    std::mt19937 generator;
    pid_t seededFor = 0;
};

SeedState& seedState()
{
    static SeedState state;
    return state;
}

void lockSeed()
{
    seedState().mutex.lock();
}

void unlockSeed()
{
    seedState().mutex.unlock();
}

void unlockSeedInChild()
{
    seedState().seededFor = 0;
    seedState().mutex.unlock();
}

qint32 nextRandomSeed()
{
    SeedState& state = seedState();
    static const int forkHandlers = pthread_atfork(lockSeed, unlockSeed, unlockSeedInChild);
    Q_UNUSED(forkHandlers);

    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.seededFor == 0) {
        const pid_t pid = getpid();
        std::seed_seq::result_type entropy = 0;
        try {
            entropy = std::random_device()();
        } catch (const std::exception&) {
            // No entropy source: time and pid below still make the seed per process.
        }
        std::seed_seq seed{entropy, static_cast<std::seed_seq::result_type>(std::time(nullptr)),
                           static_cast<std::seed_seq::result_type>(pid)};
        state.generator.seed(seed);
        state.seededFor = pid;
    }
    const quint32 value = (state.generator() >> 1) + static_cast<quint32>(state.seededFor);
    return static_cast<qint32>(value & 0x7fffffffU);
}

template <typename Enum> bool readInt8(QDataStream& stream, Enum& target)
{
    qint8 value = 0;
    if (!KMStreamFormat::read(stream, value))
        return false;
    target = static_cast<Enum>(static_cast<qint32>(value));
    return true;
}

// Reads one extra attribute; a value equal to `absent` (an empty text, -1)
// means the attribute is not set and is left out of the map.
template <typename T>
bool readAttribute(QDataStream& stream, KMonitorDefines::EVENT_EXTRA_ATTRIBUTES_t key, const T& absent,
                   QMap<KMonitorDefines::EVENT_EXTRA_ATTRIBUTES_t, QVariant>& attributes)
{
    T value{};
    if (!KMStreamFormat::read(stream, value))
        return false;
    if (!(value == absent))
        attributes.insert(key, QVariant::fromValue(value));
    return true;
}

// Times travel as their low 32 bits and read back as unsigned.
bool readTime(QDataStream& stream, qint64& target)
{
    quint32 value = 0;
    if (!KMStreamFormat::read(stream, value))
        return false;
    target = value;
    return true;
}

} // namespace

KMEvent::KMEvent() : _deleted(false)
{
    clear();
}

void KMEvent::clear()
{
    _isLight = true;
    _isGroupOfOne = false;
    _eventId = -1;
    _clusterIssueId = -1;
    _eventType = KMonitorDefines::ET_NONE;
    _firstOccurance = 0;
    _lastOccurance = 0;
    _repeats = -1;
    _aggKey = AggKey_t();
    _severity = KMonitorDefines::ES_NONE;
    _aggHint = QByteArray();
    _reporterAggHint = QByteArray();
    _backtrace.clear();
    _functionArgs.clear();
    _locFileName = QByteArray();
    _locLine = -1;
    _locFunctionName = QByteArray();
    _attUserData = QByteArray();
    _attClass = QByteArray();
    _attErrorString = QByteArray();
    _attErrorType = 0;
    _attLoad = 0;
    _attExecTime = 0;
    _attAvgExecTime = 0;
    _attExecTimeChangePercent = 0;
    _attMemUsage = 0;
    _attAvgMemUsage = 0;
    _attMemUsageChangePercent = 0;
    _attOutSize = 0;
    _attAvgOutSize = 0;
    _attOutSizeChangePercent = 0;
    _attJavaBacktrace = QByteArray();
    _attJobSkew = 0;
    _extraData = QByteArray();
    _matchedRuleId = -1;
    _matchedRuleName = QByteArray();
    _matchedRuleDescription = QByteArray();
    _matchedRuleTracingMode = 0;
    _matchedRuleTracingDuration = 0;
    _tracingEventId = -1;
    _tracingDumpFileName = QByteArray();
    _actionsInstructionList.clear();
    _attNodeId = QByteArray(""); // empty, not null: the byte form carries length 0
    _attRandomSeed = nextRandomSeed();
    _forceRuleName = QByteArray();
}

void KMEvent::toByteArray(QDataStream& stream) const
{
    if (_deleted)
        return;
    stream << _isLight << _eventId << static_cast<qint8>(_eventType) << static_cast<qint32>(_firstOccurance)
           << static_cast<qint32>(_lastOccurance) << _repeats << _aggKey << _aggHint << static_cast<qint8>(_severity)
           << _extraData << _reporterAggHint;
    _backtrace.toByteArray(stream);
    stream << static_cast<qint32>(_functionArgs.size());
    for (const QByteArray& arg : _functionArgs)
        stream << arg;
    stream << _attUserData << _attClass << _attErrorString << _attErrorType << _attLoad << _attExecTime
           << _attAvgExecTime << _attExecTimeChangePercent << _attMemUsage << _attAvgMemUsage
           << _attMemUsageChangePercent << _attOutSize << _attAvgOutSize << _attOutSizeChangePercent
           << _attJavaBacktrace << _attNodeId << _attRandomSeed << _locFileName << _locLine << _locFunctionName
           << _matchedRuleId << _matchedRuleName << _matchedRuleDescription << _tracingEventId << _tracingDumpFileName;
    stream << static_cast<qint32>(_actionsInstructionList.size());
    for (const KMActionInstructions& action : _actionsInstructionList) {
        stream << action.getType() << action.isInitialized() << action.getFrequancy() << action.getSendMailTo()
               << action.getActionURL();
    }
}

bool KMEvent::fromByteArray(QDataStream& stream)
{
    const auto rd = [&stream](auto& target) { return KMStreamFormat::read(stream, target); };
    if (!rd(_isLight) || !rd(_eventId) || !readInt8(stream, _eventType) || !readTime(stream, _firstOccurance) ||
        !readTime(stream, _lastOccurance) || !rd(_repeats) || !rd(_aggKey) || !rd(_aggHint) ||
        !readInt8(stream, _severity) || !rd(_extraData) || !rd(_reporterAggHint))
        return false;
    if (!_backtrace.fromByteArray(stream))
        return false;

    // Counts are not trusted: items are read one by one until the data ends.
    qint32 count = 0;
    if (!rd(count))
        return false;
    FunctionArgs_t args;
    for (qint32 i = 0; i < count; ++i) {
        QByteArray arg;
        if (!rd(arg)) {
            _functionArgs = args;
            return false;
        }
        args.append(arg);
    }
    _functionArgs = args;

    if (!rd(_attUserData) || !rd(_attClass) || !rd(_attErrorString) || !rd(_attErrorType) || !rd(_attLoad) ||
        !rd(_attExecTime) || !rd(_attAvgExecTime) || !rd(_attExecTimeChangePercent) || !rd(_attMemUsage) ||
        !rd(_attAvgMemUsage) || !rd(_attMemUsageChangePercent) || !rd(_attOutSize) || !rd(_attAvgOutSize) ||
        !rd(_attOutSizeChangePercent) || !rd(_attJavaBacktrace) || !rd(_attNodeId) || !rd(_attRandomSeed) ||
        !rd(_locFileName) || !rd(_locLine) || !rd(_locFunctionName) || !rd(_matchedRuleId) || !rd(_matchedRuleName) ||
        !rd(_matchedRuleDescription) || !rd(_tracingEventId) || !rd(_tracingDumpFileName))
        return false;

    if (!rd(count))
        return false;
    for (qint32 i = 0; i < count; ++i) {
        qint32 type = -1;
        bool initialized = false;
        qint32 frequancy = 0;
        QByteArray sendMailTo;
        QString actionURL;
        if (!rd(type) || !rd(initialized) || !rd(frequancy) || !rd(sendMailTo) || !rd(actionURL))
            return false;
        _actionsInstructionList.append(KMActionInstructions(initialized, frequancy, sendMailTo, actionURL, type));
    }
    return true;
}

QByteArray KMEvent::serializeExtData(const KMEvent& event)
{
    QByteArray blob;
    QDataStream stream(&blob, QIODevice::WriteOnly);
    KMStreamFormat::apply(stream);
    stream << static_cast<qint32>(1) << event._attUserData << event._attClass << event._attErrorString
           << event._attErrorType << event._attLoad << event._attExecTime << event._attAvgExecTime
           << event._attExecTimeChangePercent << event._attMemUsage << event._attAvgMemUsage
           << event._attMemUsageChangePercent << event._attOutSize << event._attAvgOutSize
           << event._attOutSizeChangePercent << event._attJavaBacktrace;
    return blob;
}

void KMEvent::unSerializedExtData(const QByteArray& blob,
                                  QMap<KMonitorDefines::EVENT_EXTRA_ATTRIBUTES_t, QVariant>& attributes)
{
    QDataStream stream(blob);
    KMStreamFormat::apply(stream);
    qint32 version = 0;
    if (!KMStreamFormat::read(stream, version) || version != 1)
        return;

    enum Kind
    {
        Bytes,
        Int,
        Float
    };
    const Kind kinds[KMonitorDefines::NUM_OF_EVENT_EXTRA_ATTR] = {Bytes, Bytes, Bytes, Int, Float, Int,   Float, Float,
                                                                  Int,   Float, Float, Int, Float, Float, Bytes};
    for (int attribute = 0; attribute < KMonitorDefines::NUM_OF_EVENT_EXTRA_ATTR; ++attribute) {
        const auto key = static_cast<KMonitorDefines::EVENT_EXTRA_ATTRIBUTES_t>(attribute);
        const bool read = kinds[attribute] == Bytes ? readAttribute(stream, key, QByteArray(), attributes)
                          : kinds[attribute] == Int ? readAttribute(stream, key, qint32(-1), attributes)
                                                    : readAttribute(stream, key, -1.0f, attributes);
        if (!read)
            return;
    }
}

bool KMEvent::isCreateGroupOfOne() const
{
    return _eventType >= KMonitorDefines::ET_DEPL_APP_DEPLOYED_SUCCESSFULLY &&
           _eventType <= KMonitorDefines::ET_DEPL_APP_ROLLBACKED_ERROR;
}

void KMEvent::setLocation(const QByteArray& fileName, quint16 line, const QByteArray& functionName,
                          const QByteArray& className)
{
    _locFileName = fileName;
    _locLine = line;
    _locFunctionName = className.isEmpty() ? functionName : className + "::" + functionName;
}

void KMEvent::addBacktrace(const QByteArray& fileName, quint16 line, const QByteArray& className,
                           const QByteArray& objectName, const QByteArray& functionName, bool isStatic)
{
    _backtrace.addBacktrace(fileName, line, className, objectName, functionName, isStatic);
}

void KMEvent::dump(QTextStream& stream) const
{
    stream << "\nEvent:"
           << "\n* General"
           << "\n** _deleted: " << _deleted << "\n** _eventId: " << _eventId << "\n** _eventType: " << _eventType
           << "\n** _firstOccurance: " << _firstOccurance << "\n** _lastOccurance: " << _lastOccurance
           << "\n** _repeats: " << _repeats << "\n** _aggKey: " << _aggKey << "\n** _aggHint: " << _aggHint
           << "\n** _severity: " << _severity << "\n** _extraData: " << _extraData
           << "\n** _reporterAggHint: " << _reporterAggHint;

    stream << "\n* Backtrace";
    for (const KMPhpEventBacktraceEntry& entry : _backtrace) {
        stream << "\n** Level: " << static_cast<int>(entry._depth) << "\n*** _fileName: " << entry._fileName
               << "\n*** _line: " << entry._line << "\n*** _functionName: " << entry._functionName
               << "\n*** _objectName: " << entry._objectName << "\n*** _className: " << entry._className
               << "\n*** _static: " << entry._static;
    }

    stream << "\n* Func Args:";
    for (int i = 0; i < _functionArgs.size(); ++i)
        stream << "\n** Arg: " << (i + 1) << "\n*** " << _functionArgs.at(i).left(_functionArgs.at(i).size() - 1);

    stream << "\n* Attributes"
           << "\n** _attUserData: " << _attUserData << "\n** _attClass: " << _attClass
           << "\n** _attErrorString: " << _attErrorString << "\n** _attErrorType: " << _attErrorType
           << "\n** _attLoad: " << _attLoad << "\n** _attExecTime: " << _attExecTime
           << "\n** _attAvgExecTime: " << _attAvgExecTime
           << "\n** _attExecTimeChangePercent: " << _attExecTimeChangePercent << "\n** _attMemUsage: " << _attMemUsage
           << "\n** _attAvgMemUsage: " << _attAvgMemUsage
           << "\n** _attMemUsageChangePercent: " << _attMemUsageChangePercent << "\n** _attOutSize: " << _attOutSize
           << "\n** _attAvgOutSize: " << _attAvgOutSize << "\n** _attOutSizeChangePercent: " << _attOutSizeChangePercent
           << "\n** _attJavaBacktrace: " << _attJavaBacktrace;

    stream << "\n* Location"
           << "\n** _locFileName: " << _locFileName << "\n** _locLine: " << _locLine
           << "\n** _locFunctionName: " << _locFunctionName;

    stream << "\n* Matched Rule"
           << "\n** _matchedRuleId: " << _matchedRuleId << "\n** _matchedRuleName: " << _matchedRuleName
           << "\n** _matchedRuleDescription: " << _matchedRuleDescription << "\n** _tracingEventId: " << _tracingEventId
           << "\n** _tracingDumpFileName: " << _tracingDumpFileName;
}
