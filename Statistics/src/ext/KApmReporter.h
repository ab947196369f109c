#ifndef KAPMREPORTER_H
#define KAPMREPORTER_H

#include "KovoServerInfo.h"

#include <QtCore/QString>

#include <memory>

/// The per-process per-URL statistics reporter: the configuration module
/// start-up gives it. Aggregation and the statistics files come with the
/// per-URL statistics themselves; until then nothing is aggregated.
class KApmReporter
{
public:
    struct Config {
        QString dataDir; ///< empty: per-URL statistics are not configured
        qint64 dailyInterval = 0;
        bool oxlenAlwaysOn = false;
        qint64 oxlenDumpInterval = 0;
        qint64 oxlenDumpProbability = 0;
        bool oxlenEnabled = false;
    };

    void setConfig(const Config& config, const KovoServerInfo& info);
    const Config& config() const { return _config; }
    /// Writes what was aggregated; nothing while nothing is.
    void dumpAggregatedApmData(bool force);

private:
    Config _config;
    // Made when configured: the layout reads files, which a static object must not.
    std::unique_ptr<KovoServerInfo> _info;
};

#endif // KAPMREPORTER_H
