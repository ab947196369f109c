#ifndef MONSTATSREPORTER_H
#define MONSTATSREPORTER_H

#include <QtCore/QList>

class KStatsReporter;
class KStatisticsRecord;

/// The process-wide holder of the event daemon's statistics reporter.
class MonStatsReporter
{
public:
    /// Created, without a reporter, on first use; never destroyed.
    static MonStatsReporter* instance();

    /// Takes ownership (of the new one; a previous one is deleted); set
    /// before the consumer thread starts.
    void setReporter(KStatsReporter* reporter);
    KStatsReporter* reporter() const { return _reporter; }
    /// Statistics are enabled and their data directory exists.
    bool isActive() const;
    /// The report interval in seconds; 60 when the file gives 0.
    quint64 interval() const;

    /// Hands the records, in order, to an active reporter.
    void addReports(const QList<KStatisticsRecord>& records);
    void flush();

private:
    MonStatsReporter() = default;

    KStatsReporter* _reporter = nullptr;
    static MonStatsReporter* _instance;
};

#endif // MONSTATSREPORTER_H
