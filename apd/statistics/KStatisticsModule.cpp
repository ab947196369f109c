#include "KStatisticsModule.h"

KStatisticsModule::KStatisticsModule() : _started(false) {}

KStatisticsModule::~KStatisticsModule()
{
    stop();
}

void KStatisticsModule::start(const KDConfig&)
{
    _started = true;
}

void KStatisticsModule::restart(const KDConfig& config)
{
    stop();
    start(config);
}

void KStatisticsModule::stop()
{
    _started = false;
}
