#ifndef KSTATISTICSREPORTER_H
#define KSTATISTICSREPORTER_H

#include "KDebug.h"

#include <QtCore/QByteArray>

class KStatisticsRecordList;

/// Writes the record list of one interval as one "*.kstat" file into the
/// statistics directory: under a temporary name first, renamed when complete,
/// so readers never see a partial file.
class KStatisticsReporter
{
public:
    /// Starts with an empty list timed at the aligned start of the current interval.
    KStatisticsReporter(const QByteArray& dataDir, qint64 intervalSeconds, KDebug::StreamId streamId);
    virtual ~KStatisticsReporter();

    /// Takes ownership of the list to write next; a list still held is deleted.
    void setList(KStatisticsRecordList* list);
    const KStatisticsRecordList* getList() const { return list; }
    /// Writes the list (when it holds records) and drops it. Failures are
    /// logged, never thrown.
    void send();

private:
    KStatisticsReporter(const KStatisticsReporter&) = delete;
    KStatisticsReporter& operator=(const KStatisticsReporter&) = delete;

    void doInitialize() {}

    KStatisticsRecordList* list;
    QByteArray dataDir;
    KDebug::StreamId streamId;
};

#endif // KSTATISTICSREPORTER_H
