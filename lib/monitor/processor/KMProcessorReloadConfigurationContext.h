#ifndef KMPROCESSORRELOADCONFIGURATIONCONTEXT_H
#define KMPROCESSORRELOADCONFIGURATIONCONTEXT_H

#include "KMProcessorContext.h"

class KMDbInitData;

/// The configuration handed down a chain by reloadConfiguration.
class KMProcessorReloadConfigurationContext : public KMProcessorContext
{
public:
    enum KEY_NAME_t : qint32
    {
        KN_AGG_TTL = 0,
        KN_AGG_MAX_REPORTING_INTERVAL = 1,
        KN_MAIL_SMTP_SERVER = 2,
        KN_MAIL_SMTP_PORT = 3,
        KN_MAIL_SENT_FROM = 4,
        KN_DB_INIT_DATA = 5,
        KN_DB_NUM_OF_COMMIT_RETRIES = 6,
        KN_DB_DEPLOYMENT_INIT_DATA = 7,
        KN_MAX_FUNC_ARGVALUE_SIZE = 8,
        KN_AGG_RANDOM_SEED = 9,
        KN_AGG_DISABLE_AGG = 10,
        KN_AGG_USE_ROUTE = 11
    };

    void setAggConfiguration(qint64 ttl, qint32 maxReportingInterval, bool randomSeed, bool disableAggregation,
                             bool useRoute);
    /// Throws KException when a key is missing.
    void getAggConfiguration(qint64& ttl, qint32& maxReportingInterval, bool& randomSeed, bool& disableAggregation,
                             bool& useRoute) const;
    void setDatabaseConfiguration(KMDbInitData* initData, qint32 commitRetries);
    void getDatabaseConfiguration(KMDbInitData*& initData, qint32& commitRetries) const;
    void setDeploymentDatabaseConfiguration(KMDbInitData* initData, qint32 commitRetries);
    void getDeploymentDatabaseConfiguration(KMDbInitData*& initData, qint32& commitRetries) const;
    void setFuncArgvalueMaxSize(qint32 size) { put(KN_MAX_FUNC_ARGVALUE_SIZE, size); }
    qint32 getFuncArgvalueMaxSize() const { return get(KN_MAX_FUNC_ARGVALUE_SIZE).toInt(); }
};

#endif // KMPROCESSORRELOADCONFIGURATIONCONTEXT_H
