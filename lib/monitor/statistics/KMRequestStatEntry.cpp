/*
 * Keeps a count, a time stamp and three running averages, and converts them to and from a fixed
 * byte layout. logRequestStat updates the averages from the count alone, without storing samples,
 * which also lets withoutLast take the latest sample out again. The process-wide lifetime decides
 * both when logRequestStat starts over and what isValid answers.
 */
#include "KMRequestStatEntry.h"

#include "MonitorLog.h"

#include <QtCore/QtEndian>

#include <cstring>
#include <ctime>

namespace {

qint32 now32()
{
    return qint32(qint64(::time(nullptr)));
}

// Copies the eight bytes unchanged so that they can be byte-swapped as an integer; reading the
// double through an integer pointer would break the aliasing rules. bitsDouble is the inverse.
quint64 doubleBits(double value)
{
    quint64 bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double bitsDouble(quint64 bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

qint64 KMRequestStatEntry::s_maxRequestLiftime = -1;

KMRequestStatEntry::KMRequestStatEntry()
    : _countRuns(0)
    , _lastTimeRun(now32())
    , _avgExecTime(0)
    , _avgMemoryUsage(0)
    , _avgOutputSize(0)
{
}

KMRequestStatEntry::KMRequestStatEntry(double execTime, double memoryUsage, double outputSize)
    : _countRuns(1)
    , _lastTimeRun(now32())
    , _avgExecTime(execTime)
    , _avgMemoryUsage(memoryUsage)
    , _avgOutputSize(outputSize)
{
}

KMRequestStatEntry::~KMRequestStatEntry() = default;

void KMRequestStatEntry::logRequestStat(double execTime, double memoryUsage, double outputSize)
{
    const qint64 now = ::time(nullptr);
    // With a lifetime of 60 and a last run at 1000, a request at 1060 is still folded in and one
    // at 1061 starts over. The count is then 1 again, too low for the getters without the last
    // sample.
    if (s_maxRequestLiftime >= 0 && qint64(_lastTimeRun) + s_maxRequestLiftime < now) {
        *this = KMRequestStatEntry(execTime, memoryUsage, outputSize);
        return;
    }
    // Three runs averaging 10 and a new value of 20 give (10 * 3 + 20) / 4 = 12.5. The count must
    // be raised only after all three averages have used the old one.
    const double n = _countRuns;
    _avgExecTime = (_avgExecTime * n + execTime) / (n + 1);
    _avgMemoryUsage = (_avgMemoryUsage * n + memoryUsage) / (n + 1);
    _avgOutputSize = (_avgOutputSize * n + outputSize) / (n + 1);
    ++_countRuns;
    _lastTimeRun = qint32(now);
}

bool KMRequestStatEntry::isValid() const
{
    if (s_maxRequestLiftime == -1)
        return true;
    const qint64 now = ::time(nullptr);
    kDebug3(MON_LOG) << "KMRequestStat::isValid-> currentTime:" << now << "_lastTimeRun:" << _lastTimeRun
                     << "s_maxRequestLiftime:" << s_maxRequestLiftime;
    return qint64(_lastTimeRun) + s_maxRequestLiftime >= now;
}

double KMRequestStatEntry::withoutLast(double average, double last) const
{
    // Reverses that step: (12.5 * 4 - 20) / 3 = 10. last has to be the value folded in most
    // recently, and a count of 1 would divide by zero.
    return (average * _countRuns - last) / (_countRuns - 1);
}

double KMRequestStatEntry::getAvgExecTimeWithoutLast(double last) const
{
    return withoutLast(_avgExecTime, last);
}

double KMRequestStatEntry::getAvgMemorySizeWithoutLast(double last) const
{
    return withoutLast(_avgMemoryUsage, last);
}

double KMRequestStatEntry::getAvgOutputSizeWithoutLast(double last) const
{
    return withoutLast(_avgOutputSize, last);
}

// The same bytes a big-endian data stream writes, without its buffer device:
// this runs for every watched PHP request.
QByteArray KMRequestStatEntry::toByteArray() const
{
    // Two 4-byte and three 8-byte fields fill the 32 bytes exactly; fromByteArray reads the same
    // offsets, so the two must change together.
    uchar out[ByteSize];
    qToBigEndian<qint32>(_countRuns, out);
    qToBigEndian<qint32>(_lastTimeRun, out + 4);
    qToBigEndian<quint64>(doubleBits(_avgExecTime), out + 8);
    qToBigEndian<quint64>(doubleBits(_avgMemoryUsage), out + 16);
    qToBigEndian<quint64>(doubleBits(_avgOutputSize), out + 24);
    return QByteArray(reinterpret_cast<const char*>(out), ByteSize);
}

bool KMRequestStatEntry::fromByteArray(const QByteArray& bytes)
{
    // Tested before a field is touched, so short input leaves the entry as it was; bytes beyond
    // the 32nd are ignored.
    if (bytes.size() < ByteSize)
        return false;
    const uchar* in = reinterpret_cast<const uchar*>(bytes.constData());
    _countRuns = qFromBigEndian<qint32>(in);
    _lastTimeRun = qFromBigEndian<qint32>(in + 4);
    _avgExecTime = bitsDouble(qFromBigEndian<quint64>(in + 8));
    _avgMemoryUsage = bitsDouble(qFromBigEndian<quint64>(in + 16));
    _avgOutputSize = bitsDouble(qFromBigEndian<quint64>(in + 24));
    return true;
}
