#include "KMProcessorReloadConfigurationContext.h"

void KMProcessorReloadConfigurationContext::setAggConfiguration(qint64 ttl, qint32 maxReportingInterval,
                                                                bool randomSeed, bool disableAggregation,
                                                                bool useRoute)
{
    put(KN_AGG_TTL, ttl);
    put(KN_AGG_MAX_REPORTING_INTERVAL, maxReportingInterval);
    put(KN_AGG_RANDOM_SEED, randomSeed);
    put(KN_AGG_DISABLE_AGG, disableAggregation);
    put(KN_AGG_USE_ROUTE, useRoute);
}

void KMProcessorReloadConfigurationContext::getAggConfiguration(qint64& ttl, qint32& maxReportingInterval,
                                                                bool& randomSeed, bool& disableAggregation,
                                                                bool& useRoute) const
{
    ttl = get(KN_AGG_TTL).toLongLong();
    maxReportingInterval = get(KN_AGG_MAX_REPORTING_INTERVAL).toInt();
    randomSeed = get(KN_AGG_RANDOM_SEED).toBool();
    disableAggregation = get(KN_AGG_DISABLE_AGG).toBool();
    useRoute = get(KN_AGG_USE_ROUTE).toBool();
}

void KMProcessorReloadConfigurationContext::setDatabaseConfiguration(KMDbInitData* initData, qint32 commitRetries)
{
    put(KN_DB_INIT_DATA, static_cast<qint64>(reinterpret_cast<quintptr>(initData)));
    put(KN_DB_NUM_OF_COMMIT_RETRIES, commitRetries);
}

void KMProcessorReloadConfigurationContext::getDatabaseConfiguration(KMDbInitData*& initData,
                                                                     qint32& commitRetries) const
{
    initData = reinterpret_cast<KMDbInitData*>(static_cast<quintptr>(get(KN_DB_INIT_DATA).toLongLong()));
    commitRetries = get(KN_DB_NUM_OF_COMMIT_RETRIES).toInt();
}

void KMProcessorReloadConfigurationContext::setDeploymentDatabaseConfiguration(KMDbInitData* initData,
                                                                               qint32 commitRetries)
{
    put(KN_DB_DEPLOYMENT_INIT_DATA, static_cast<qint64>(reinterpret_cast<quintptr>(initData)));
    put(KN_DB_NUM_OF_COMMIT_RETRIES, commitRetries);
}

void KMProcessorReloadConfigurationContext::getDeploymentDatabaseConfiguration(KMDbInitData*& initData,
                                                                               qint32& commitRetries) const
{
    initData = reinterpret_cast<KMDbInitData*>(static_cast<quintptr>(get(KN_DB_DEPLOYMENT_INIT_DATA).toLongLong()));
    commitRetries = get(KN_DB_NUM_OF_COMMIT_RETRIES).toInt();
}
