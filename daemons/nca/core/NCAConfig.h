#ifndef NCACONFIG_H
#define NCACONFIG_H

#include "KovoServerInfo.h"
#include "NCANodeInfo.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

class NCADatabaseConfig;

/// The node daemon's configuration: every directive it needs, read once by
/// loadINISettings from nca.ini, the global directives file, apd.ini, the GUI
/// side's ini files and (through the database settings) kovo_database.ini.
/// Copies are complete, independent values except for the database settings
/// object, which all copies share and which lives until the process ends.
class NCAConfig
{
public:
    /// Defaults only; the installation is the parent of the ini file's directory.
    explicit NCAConfig(const QString& iniFile);
    NCAConfig(const NCAConfig& other) = default;
    NCAConfig& operator=(const NCAConfig& other) = default;
    virtual ~NCAConfig();

    /// Reads every directive, registers the log stream on the first load of the
    /// process and logs a summary. Registry errors (an undeclared directive, an
    /// unreadable daemon or global ini file) reach the caller as KException.
    virtual bool loadINISettings();

    NCANodeInfo getNodeInfo() const;

    // --- Cluster node id: "<node id>@<db host>@<db schema>@<join time>" ---
    QString generateClusterNodeId(int nodeId, const QString& joinTime) const;
    /// 0 unless the id has exactly four parts and a decimal first part.
    static int nodeIdFromClusterNodeId(const QString& clusterNodeId);
    /// -1 when this configuration has no cluster node id.
    int getNodeIdFromClusterNodeId() const;
    static QString joinTimeFromClusterNodeId(const QString& clusterNodeId);
    QString getJoinTimeFromClusterNodeId() const;
    QString getDbHostFromClusterNodeId() const;
    QString getSchemaNameFromClusterNodeId() const;

    // --- Paths and addresses ---
    QString getCondDir() const;
    static QString getKovoPhpIni(const QString& installDir);
    QString getKovoPhpIni() const;
    QString getPhpIni(const QString& phpVersion) const;
    static QString resolvePhpIniPath(const QString& installDir, const QString& phpVersion);
    QString getGlobalDirectivesIni() const;
    static QString getGlobalDirectivesIni(const QString& installDir);
    static QString getUIIniDir(const QString& installDir);
    QString getUIIniDir() const;
    static QString getDeploymentIni(const QString& installDir);
    static QString getMonitorUIIni(const QString& installDir);
    QString getMonitorUIIni() const;
    static QString getUIUserIniFile(const QString& installDir);
    QString getUIUserIniFile() const;
    QString getUserWebServerAddress() const;
    QString getGuiIpAndPort() const;
    QString getUIWebServerAddress() const;
    /// The control program under the install directory, cleaned.
    QString getApacheCtl() const;
    /// 0 (report all) only for exactly "all", else 1 (errors only).
    int getWebserverErrorReportingLevel() const;
    void setWebserverErrorReportingLevel(int level);
    /// "SQLITE" only for exactly that database type, else "MYSQL".
    QString getDbTypeForINI() const;

    /// The ini path of the first configuration built in this process.
    static QString s_iniFile;
    /// The daemon's running configuration (NCA::_config); null until the
    /// daemon's first initialisation.
    static NCAConfig* s_running;
    /// Passwords are never shown: SECRET_MASK stands for their values in the
    /// configuration summary and in directive texts.
    static constexpr const char* SECRET_MASK = "******";
    static bool _logRegistered;

    QString _iniFile;
    QString _logDir;
    QString _tempDir;
    int _logVerbosityLevel;
    int _logRotationSize;
    QString _installDir;
    QString _dataDir;
    QString _confDir;
    int _nodeId;
    QString _iniScanDir;
    /// Shared by every copy; never freed by a configuration.
    NCADatabaseConfig* _dbConfig;
    int _httpdUid;
    int _httpdGid;
    QStringList _scanDirs;
    QString _clusterNodeId;
    QString _nodeIp;
    int _blueprintCheckInterval;
    int _userWebServerPort;
    QString _userWebServerIp;
    int _restartStrategy;
    int _restartStrategyValue;
    /// The key's name; the secret itself is never part of the configuration.
    QString _webApiKey;
    QString _webServerType;
    int _obtainClusterLockRetries;
    int _scGracefulShutdownTimeout;
    int _guiPort;
    QString _guiHostName;
    unsigned int _tasksCheckInterval;
    int _keepAliveInterval;
    QString _webServerConfigFile;
    QString _appsDir;
    QString _apacheCtl;
    KovoServerInfo _serverInfo;
    QString _webServerErrorReportingLevel;
    QStringList _ignoredDirectives;
    int _apacheVersion;
    int _oxlenCleanupFrequency;
    QString _apacheServiceName;
    float _routeSuggestInterval;
    bool _phpFpm;

private:
    void registerLogStream();
    void probeApacheVersion();
    void logSummary();
};

#endif // NCACONFIG_H
