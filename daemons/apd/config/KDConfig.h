#ifndef KDCONFIG_H
#define KDCONFIG_H

#include <QtCore/QString>

/// The web server the node runs, from `kovo.webserver_type`.
enum KDWebServerType : qint32
{
    APACHE = 0,
    IIS = 1,
    NGINX = 2
};

/// The deployment daemon's configuration: the daemon ini file (apd.ini), the
/// global directives, the statistics and URL Scope ini files of the scan
/// directory and the database ini file, gathered into plain members. A value
/// type: the daemon keeps one instance and reloads it in place; the copies
/// its workers take are snapshots.
class KDConfig
{
public:
    explicit KDConfig(const QString& iniFile);
    KDConfig(const KDConfig&) = default;
    KDConfig& operator=(const KDConfig&) = default;
    virtual ~KDConfig();

    /// Reads every source. Throws KException on the first failure; members
    /// read before it keep their new values, the others their old ones. The
    /// first call registers the log streams "apd.log" and "statistics.log".
    virtual bool loadINISettings();

    bool isCliMode() const { return cliMode; }
    void setCliMode(bool value) { cliMode = value; }

    QString getIniFile() const { return iniFile; }
    QString getLogDir() const { return logDir; }
    QString getTempDir() const { return tempDir; }
    int getLogVerbosity() const { return logVerbosity; }
    int getLogRotationSize() const { return logRotationSize; }
    QString getInstallDir() const { return installDir; }
    QString getApacheVhostsDir() const { return apacheVhostsDir; }
    QString getApacheCtl() const { return apacheCtl; }
    QString getApacheRestartCmd() const { return apacheRestartCmd; }
    int getWebServerRestartTimeout() const { return webServerRestartTimeout; }
    QString getDataDir() const { return dataDir; }
    QString getConfDir() const { return confDir; }
    QString getAppsDir() const { return appsDir; }
    QString getNginxDocroot() const { return nginxDocroot; }
    int getNodeId() const { return nodeId; }
    QString getDbType() const { return dbType; }
    QString getDbSqliteJournalMode() const { return dbSqliteJournalMode; }
    QString getDbHostName() const { return dbHostName; }
    int getDbPort() const { return dbPort; }
    QString getDbName() const { return dbName; }
    QString getDbUserName() const { return dbUserName; }
    QString getDbPassword() const { return dbPassword; }
    int getRetryCount() const { return retryCount; }
    qint64 getTasksCheckInterval() const { return tasksCheckInterval; }
    qint64 getScriptsExecutionTimeout() const { return scriptsExecutionTimeout; }
    qint64 getHealthCheckFrequency() const { return healthCheckFrequency; }
    bool getCreateEnvFile() const { return createEnvFile; }
    QString getStatsDataDir() const { return statsDataDir; }
    QString getUrlScopeDataDir() const { return urlScopeDataDir; }
    qint64 getStatsReportIntervalDaily() const { return statsReportIntervalDaily; }
    qint64 getStatsReportIntervalWeekly() const { return statsReportIntervalWeekly; }
    qint64 getStatsReportIntervalMonthly() const { return statsReportIntervalMonthly; }
    qint64 getStatsHistoryDaily() const { return statsHistoryDaily; }
    qint64 getStatsHistoryWeekly() const { return statsHistoryWeekly; }
    qint64 getStatsHistoryMonthly() const { return statsHistoryMonthly; }
    QString getGlobalDirectivesFile() const { return globalDirectivesFile; }
    bool getDetectApps() const { return detectApps; }
    QString getWebApiKey() const { return webApiKey; }
    qint64 getDefinedAppsDetectionInterval() const { return definedAppsDetectionInterval; }
    qint64 getUserWebServerPort() const { return userWebServerPort; }
    bool getUseSymlinksForConf() const { return useSymlinksForConf; }
    KDWebServerType getWebServerType() const { return webServerType; }
    int getHttpdUid() const { return httpdUid; }
    int getHttpdGid() const { return httpdGid; }
    QString getServerHooksDir() const { return serverHooksDir; }
    QString getHookScriptPhpBinary() const { return hookScriptPhpBinary; }
    bool getValidateSsl() const { return validateSsl; }
    /// Package downloads and HTTP requests accept a server certificate that
    /// is only self-signed; off unless set.
    bool getAllowSelfSignedCertificates() const { return allowSelfSignedCertificates; }
    QString getPhpSapi() const { return phpSapi; }

    /// The parameter descriptor of the daemon's own directives
    /// ("kovo_deployment.*"), as the daemon carries it.
    static const char* componentDescriptor();

private:
    void registerLogStreams();
    void logSummary(qint64 statsLogLevel) const;

    QString iniFile;
    bool logsRegistered = false;
    QString logDir;
    QString tempDir;
    int logVerbosity = 0;
    int logRotationSize = 0;
    QString installDir;
    QString apacheVhostsDir;
    QString apacheCtl;
    QString apacheRestartCmd;
    int webServerRestartTimeout = 0;
    QString dataDir;
    QString confDir;
    QString appsDir;
    QString nginxDocroot;
    int nodeId = 0;
    QString dbType;
    QString dbSqliteJournalMode;
    QString dbHostName;
    int dbPort = 0;
    QString dbName;
    QString dbUserName;
    QString dbPassword;
    int retryCount = 0;
    qint64 tasksCheckInterval = 0;
    qint64 scriptsExecutionTimeout = 0;
    qint64 healthCheckFrequency = 0;
    bool createEnvFile = false;
    QString statsDataDir;
    QString urlScopeDataDir;
    qint64 statsReportIntervalDaily = 0;
    qint64 statsReportIntervalWeekly = 0;
    qint64 statsReportIntervalMonthly = 0;
    qint64 statsHistoryDaily = 0;
    qint64 statsHistoryWeekly = 0;
    qint64 statsHistoryMonthly = 0;
    QString globalDirectivesFile;
    bool detectApps = false;
    QString webApiKey;
    qint64 definedAppsDetectionInterval = 0;
    qint64 userWebServerPort = 0;
    bool useSymlinksForConf = false;
    KDWebServerType webServerType = APACHE;
    int httpdUid = 0;
    int httpdGid = 0;
    QString serverHooksDir;
    QString hookScriptPhpBinary;
    bool validateSsl = true;
    bool allowSelfSignedCertificates = false;
    bool cliMode = false;
    QString phpSapi;
};

#endif // KDCONFIG_H
