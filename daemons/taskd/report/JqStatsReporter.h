#ifndef JQSTATSREPORTER_H
#define JQSTATSREPORTER_H

#include "KDebug.h"

#include <QtCore/QDateTime>
#include <QtCore/QMutex>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>

#include <atomic>

/// Held while the entries of one analysis window are computed; the scheduler
/// takes it too, so that no job starts while a window is read.
extern QMutex jqPulseMutex;

/// The insights statistics thread: once per statistics interval it analyses
/// the finished jobs of the intervals not analysed yet and merges their
/// figures into the daily, weekly and monthly tables. In a cluster the pulse
/// lock and the latest-update mark give each interval to one node.
class JqStatsReporter : public QThread
{
public:
    explicit JqStatsReporter(KDebug::StreamId log);
    ~JqStatsReporter() override;

    /// Sets the stop flag and waits until the thread has ended.
    void shutdown();

    /// At thread start: when the statistics are empty, the first-job times of
    /// the applications whose jobs ended within the retro-analysis days.
    void checkUpgrade();
    /// Builds the insights database file from its scripts when it is
    /// missing or empty (SQLite only).
    void createInsightsTables();
    /// One pass: claims and analyses what is due, up to the last complete
    /// interval.
    void analyzeHistory();
    /// Why this process writes no insights (on SQLite, the insights' file is
    /// another user's: a taskd of a user of its own); empty when it writes
    /// them.
    static QString whyNoInsights();

protected:
    void run() override;

private:
    /// The directives, each kept at its last good value when it cannot be read.
    int statsInterval();
    bool pulseEnabled();
    int retroAnalyzeDays();
    /// Whether the insights are written now; the reason they are not is
    /// logged once, until it changes.
    bool writesInsights();

    /// Analyses [from, to) in windows of one day, each written before the mark
    /// moves past it. Stops at the first window that fails.
    void analyzeWindows(QDateTime from, const QDateTime& to, int interval, const QSqlDatabase& markDb);

    KDebug::StreamId _log;
    std::atomic<bool> _stop;
    qint64 _lastCheck;
    bool _firstJobExists;
    bool _firstRun;
    int _interval;
    bool _enabled;
    int _retroDays;
    QString _noInsightsReason;
};

#endif // JQSTATSREPORTER_H
