#ifndef KMREQUESTSTATENTRY_H
#define KMREQUESTSTATENTRY_H

#include <QtCore/QByteArray>

/// One URL's running averages of execution time, memory and output size, as
/// all PHP workers share them. Its 32-byte form is what the shared hash holds.
class KMRequestStatEntry
{
public:
    enum { ByteSize = 32 };

    /// Count 0, averages 0, last run now.
    KMRequestStatEntry();
    /// Count 1, averages the given values, last run now.
    KMRequestStatEntry(double execTime, double memoryUsage, double outputSize);
    virtual ~KMRequestStatEntry();
    KMRequestStatEntry(const KMRequestStatEntry&) = default;
    KMRequestStatEntry& operator=(const KMRequestStatEntry&) = default;

    /// Folds one request in; a record not updated for longer than the
    /// lifetime starts afresh from it.
    void logRequestStat(double execTime, double memoryUsage, double outputSize);
    bool isValid() const;

    /// The averages before the last sample was folded in (count at least 2).
    double getAvgExecTimeWithoutLast(double last) const;
    double getAvgMemorySizeWithoutLast(double last) const;
    double getAvgOutputSizeWithoutLast(double last) const;

    /// count, last run, the three averages; big-endian.
    QByteArray toByteArray() const;
    /// False, and nothing changed, when the bytes hold less than a whole entry.
    bool fromByteArray(const QByteArray& bytes);

    qint32 getCountRuns() const { return _countRuns; }
    qint32 getLastTimeRun() const { return _lastTimeRun; }
    double getAvgExecTime() const { return _avgExecTime; }
    double getAvgMemoryUsage() const { return _avgMemoryUsage; }
    double getAvgOutputSize() const { return _avgOutputSize; }

    /// Seconds without an update after which a record starts afresh; -1 never.
    /// One per process, set by the container.
    static qint64 s_maxRequestLiftime;

private:
    double withoutLast(double average, double last) const;

    qint32 _countRuns;
    qint32 _lastTimeRun;
    double _avgExecTime;
    double _avgMemoryUsage;
    double _avgOutputSize;
};

#endif // KMREQUESTSTATENTRY_H
