#include "KApmReporter.h"

void KApmReporter::setConfig(const Config& config, const KovoServerInfo& info)
{
    _config = config;
    _info.reset(new KovoServerInfo(info));
}

void KApmReporter::dumpAggregatedApmData(bool /*force*/)
{
}
