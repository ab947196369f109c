/*
 * Turns ini settings into a reporter, all within the constructor: it reads the file, settles the
 * interval, and calls init only when the data directory exists and the enable value is not zero.
 * In the other cases it logs the reason and init is not called.
 */
#include "KDaemonStatsReporter.h"

#include "KPhpIniParser.h"

#include <QtCore/QFileInfo>

namespace {

const qint64 kDefaultInterval = 60;

} // namespace

KDaemonStatsReporter::KDaemonStatsReporter(KDebug::StreamId log, const QString& iniFile)
{
    KPhpIniParser parser(QStringList() << QString());
    parser.addFile(iniFile);

    const QString dataDir = parser.value(QStringLiteral("kovo_statistics.data_dir"));
    const QString enableText = parser.value(QStringLiteral("kovo_statistics.enable"));
    const qint64 enabled =
        enableText.isEmpty() ? 0 : KPhpIniParser::toLongValue(enableText, QStringLiteral("kovo_statistics.enable"));

    // "<seconds>@<anything>"; only the number before the first at sign counts.
    const QStringList parts = parser.value(QStringLiteral("kovo_statistics.report_interval_daily"))
                                  .split(QLatin1Char('@'), Qt::SkipEmptyParts);
    // An unset interval takes the default silently; "300@x" gives 300, and text that is not a
    // number gives 0, which the check below replaces.
    qint64 interval = parts.isEmpty() ? kDefaultInterval : parts.first().trimmed().toLongLong();
    // An empty list cannot get in here, because the default is positive, so parts.first() in the
    // warning has an element.
    if (interval <= 0) {
        // Aligning to a zero or negative interval means nothing.
        kDebugWarning(log) << "Invalid statistics report interval" << parts.first() << ", using" << kDefaultInterval;
        interval = kDefaultInterval;
    }

    // Tested before the enable value, so a missing directory is logged even with statistics off.
    if (!QFileInfo(dataDir).isDir()) {
        kDebugError(log) << "Statistics dir" << dataDir << "doesn't exist";
    } else if (enabled != 0) {
        init(QFile::encodeName(dataDir), quint64(interval), log);
    } else {
        kDebug1(log) << "Statistics gathering is disabled";
    }
}

KDaemonStatsReporter::~KDaemonStatsReporter() = default;
