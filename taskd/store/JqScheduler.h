#ifndef JQSCHEDULER_H
#define JQSCHEDULER_H

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>

/// The scheduler's recurring-schedule arithmetic: the next due time of a
/// rule from its five-field cron text or its interval text ("S|M|H|D n").
/// Both move the given local time to the next due time, strictly later by
/// the wall clock (a fall-back of the clocks is corrected by running once
/// more), and throw KException on a bad text.
class JqScheduler
{
public:
    static void scheduleCronJob(const QByteArray& text, QDateTime& time, bool dstFixed);
    static void scheduleIntervalJob(const QByteArray& text, QDateTime& time, bool dstFixed);

    /// Parses the cron field at `pos` against min-max into a bit mask (bit v
    /// for value v; values above 63 are dropped); `unrestricted` is set for
    /// "*" and a missing field. Returns where the next field starts.
    static int parseScheduleField(const char* text, int pos, int min, int max, quint64& mask, bool& unrestricted);
};

#endif // JQSCHEDULER_H
