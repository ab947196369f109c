#ifndef KDAEMONSTATSREPORTER_H
#define KDAEMONSTATSREPORTER_H

#include "KStatsReporter.h"

#include <QtCore/QString>

/// The statistics reporter of a daemon, switched on and configured by the
/// statistics component's ini file.
class KDaemonStatsReporter : public KStatsReporter
{
public:
    /// Reads "kovo_statistics.data_dir", "kovo_statistics.enable" and
    /// "kovo_statistics.report_interval_daily"; reporting is on when enabled
    /// and the directory exists. Throws KException when the file is not a
    /// regular file or the enable value is not a number.
    KDaemonStatsReporter(KDebug::StreamId streamId, const QString& iniFile);
    ~KDaemonStatsReporter() override;
};

#endif // KDAEMONSTATSREPORTER_H
