#ifndef KOVOSERVERINFO_H
#define KOVOSERVERINFO_H

#include "KDebug.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

/// Where the installation lies and how the node is set up: the directories
/// derived from the installation root, the node's identity and ports from the
/// ini files, the database settings from "kovo_database.ini", and the paths of
/// the installed PHP versions. A snapshot taken at construction (or `initialize`).
class KovoServerInfo
{
public:
    enum INSTALLATION_PROFILE
    {
        PROFILE_UNKNOWN = 0,
        PROFILE_DEVELOPMENT = 1,
        PROFILE_PRODUCTION = 2
    };

    enum INI_TYPE
    {
        INI_MONITOR = 0,
        INI_STATISTICS = 1,
        INI_CALLTRACE = 2,
        INI_PAGECACHE = 3,
        INI_DATACACHE = 4
    };

    KovoServerInfo();
    KovoServerInfo(const QString& root, const QString& webserverType);
    KovoServerInfo(const QString& root, const QString& webserverType, KDebug::StreamId log);
    virtual ~KovoServerInfo();

    /// Rereads everything for `root`. Text settings that no file holds keep their
    /// earlier values; numbers, flags and lists are computed anew.
    void initialize(const QString& root, const QString& webserverType);

    // --- Layout ---------------------------------------------------------------------
    const QString& getRoot() const { return _root; }
    const QString& getEtc() const { return _etc; }
    const QString& getConfd() const { return _confd; }
    const QString& getSited() const { return _sited; }
    const QString& getApps() const { return _apps; }
    const QString& getLogs() const { return _logs; }
    const QString& getDbDir() const { return _db; }
    const QString& getTmp() const { return _tmp; }
    QString getGlobalDirectivesFile() const;
    /// The SQLite database file `fileName` of the database directory `dbDir`
    /// (var/db). A daemon that runs as a user of its own keeps its databases
    /// in a folder of its own, `<dbDir>/<program>/`, which root's start
    /// makes (bin/daemonfiles): the files storeDatabases names. While that
    /// folder exists the file is the one in it, whoever the daemon runs as
    /// now; else it is `<dbDir>/<fileName>`. Every reader of those files
    /// takes its path here.
    static QString sqliteDbFile(const QString& dbDir, const QString& fileName);
    /// The database files that daemon `program` keeps in its own folder when
    /// it runs as a user of its own: taskd's jobqueue.db, eventd's monitor.db
    /// and calltrace.db; none for another program.
    static QStringList storeDatabases(const QString& program);
    /// Whether the database file `path` (as sqliteDbFile gives it) lies in
    /// such a folder of a user other than this process's: one whose names
    /// that user may replace with links at any moment.
    static bool isAnotherUsersStore(const QString& path);

    // --- Node settings --------------------------------------------------------------
    const QString& getWebserver() const { return _webserver; }
    QString getUserWebserverIp() const { return _userWebserverIp; }
    int getUserWebserverPort() const { return _userWebserverPort; }
    int getUiWebserverPort() const { return _uiWebserverPort; }
    int getUiWebserverSecuredPort() const { return _uiWebserverSecuredPort; }
    int getApacheVersion() const { return _apacheVersion; }
    int getNodeId() const { return _nodeId; }
    unsigned int getHttpdUid() const { return _httpd_uid; }
    unsigned int getHttpdGid() const { return _httpd_gid; }
    INSTALLATION_PROFILE getInstallationProfile() const { return _installationProfile; }
    const QString& getVersion() const { return _ksVersion; }
    QString getDefaultPhpVersion() const { return _defaultPhpVersion; }
    const QString& getPhpFolder() const { return _phpFolder; }

    void setUserWebserverIp(QString ip) { _userWebserverIp = ip; }
    void setUserWebserverPort(int port) { _userWebserverPort = port; }
    void setUiWebserverPort(int port) { _uiWebserverPort = port; }
    void setUiWebserverSecuredPort(int port) { _uiWebserverSecuredPort = port; }
    void setApacheVersion(int version) { _apacheVersion = version; }
    void setNodeId(int nodeId) { _nodeId = nodeId; }
    void setInstallationProfile(INSTALLATION_PROFILE profile) { _installationProfile = profile; }
    void setDefaultPhpVersion(QString version) { _defaultPhpVersion = version; }

    // --- Database settings ----------------------------------------------------------
    QString getDbType() const { return _dbType; }
    QString getDbName() const { return _dbName; }
    QString getDbHostName() const { return _dbHostName; }
    int getDbPort() const { return _dbPort; }
    QString getDbUsername() const { return _dbUsername; }
    QString getDbPassword() const { return _dbPassword; }
    QString getDbSqliteJournalMode() const { return _dbSqliteJournalMode; }
    QString getDbConnectOptions() const { return _dbConnectOptions; }
    bool isSqlite() const { return _isSqlite; }
    /// The file a refused connection names as where these settings are set;
    /// empty means the installation's database file.
    QString getDbSettingsOrigin() const { return _dbSettingsOrigin; }

    void setDbType(QString type) { _dbType = type; }
    void setDbName(QString name) { _dbName = name; }
    void setDbHostName(QString host) { _dbHostName = host; }
    void setDbPort(int port) { _dbPort = port; }
    void setDbUsername(QString user) { _dbUsername = user; }
    void setDbPassword(QString password) { _dbPassword = password; }
    void setDbSqliteJournalMode(const QString& mode) { _dbSqliteJournalMode = mode; }
    void setDbConnectOptions(const QString& options) { _dbConnectOptions = options; }
    void setDbSettingsOrigin(const QString& origin) { _dbSettingsOrigin = origin; }

    // --- SQL debug settings ---------------------------------------------------------
    bool getDbDebugEnabled() const { return _dbDebugModeEnable; }
    QStringList getDbDebugProcessList() const { return _dbDebugProcessList; }
    QString getDbQueryLog() const { return _dbQueryLog; }
    QString getDbSlowQueryLog() const { return _dbSlowQueryLog; }
    int getDbSlowQueryTimeout() const { return _dbSlowQueryTimeout; }
    QString getDbDebugLogRegex() const { return _dbDebugLogRegex; }

    void setDbQueryLog(QString file) { _dbQueryLog = file; }
    void setDbSlowQueryLog(QString file) { _dbSlowQueryLog = file; }
    void setDbSlowQueryTimeout(int timeout) { _dbSlowQueryTimeout = timeout; }
    void setDbDebugProcessList(QStringList processes) { _dbDebugProcessList = processes; }
    void setDbDebugLogRegex(QString regex) { _dbDebugLogRegex = regex; }

    // --- PHP versions ---------------------------------------------------------------
    QString getPHPPackagesDir() const;
    QString getActivePHPDirSymlink() const;
    QString getActivePHPDir() const;
    QString getActivePHPVersion() const;
    QString getPHPVersionDir(const QString& version) const;
    QString getPHPIniPath(const QString& version) const;
    QString getPHPConfDir(const QString& version) const;
    QString getPHPCli(const QString& version);
    QString getPHPCgi(const QString& version);
    QString getKovoPHPCli();
    QString getKovoPHPCgi();
    QString getPHPLibsDir(const QString& version) const;
    QString getPHPExtensionsDir(const QString& version) const;
    QString getPHPBinDir(const QString& version) const;
    QString getDefaultPhpDir();
    QString getDefaultPhpCli();
    QString getDefaultPhpCgi();
    QString getKovoPhpIni();
    QStringList getPHPVersionsDirectories();
    QStringList getAvailablePHPVersions();

    // --- Component ini files and the monitor socket --------------------------------
    QString getIniForDaemon(INI_TYPE type);
    QString getIniForExtension(INI_TYPE type);
    /// `networkParam` when it is a transport URI, else the Unix-domain socket
    /// "<dir>/monitor_<networkParam>".
    static QString getMonitorNetworkPath(const QString& networkParam, const QString& dir, KDebug::StreamId log);

    /// The layout and flags, at DBG1; never a database setting.
    void print(KDebug::StreamId stream) const;

    /// Why a daemon cannot start from `iniPath`, or an empty text. A daemon's
    /// ini file is a readable regular file in the etc/ directory of its
    /// installation, whose root then holds `installationFiles` (paths
    /// relative to the root); `iniName` is the file name the daemon expects.
    static QString daemonIniProblem(const QString& iniPath, const QString& iniName,
                                    const QStringList& installationFiles);
    /// The folders the install step gives to the web server's group (tmp,
    /// tmp/stats, var/log, var/calltrace, var/url_scope; relative to `root`)
    /// that exist with another group than `httpdGid`, each with its group as
    /// "<folder> (group <gid>)"; none when no group is set (0).
    static QStringList sharedFoldersOutsideGroup(const QString& root, unsigned int httpdGid);
    /// One WARNING on `log` naming those folders, when there are any: the
    /// web server's group is refused there with no other word.
    static void warnAboutSharedFolderGroups(const QString& root, unsigned int httpdGid, KDebug::StreamId log);
    /// The parameter descriptor `name` of the installation whose etc/ is
    /// `etcDir` (<install>/share/descriptors/<name>); a KException naming
    /// the file when it cannot be read.
    static QByteArray readDescriptor(const QString& etcDir, const QString& name);

    // --- Process-wide layout overrides ----------------------------------------------
    static bool IsRunningOnAzure();
    /// Makes this host the cloud host, its home directory ("D:\\home" there)
    /// being `home`; an empty text ends it. For tests of the standalone layout.
    static void setCloudHostHome(const QString& home);
    /// A path below the cloud host's home, `relative` written with "/".
    static QString cloudHostPath(const QString& relative);
    static bool isOxlenStandlone();
    static void setOxlenStandlone(bool standalone);
    static void setDefaultRoot(const QString& path);
    static void setDefaultEtc(const QString& path);
    static void setDefaultConfd(const QString& path);
    static void setDefaultSited(const QString& path);
    static void setDefaultApps(const QString& path);
    static void setDefaultLogs(const QString& path);
    static void setDefaultTmp(const QString& path);
    static void setDefaultDb(const QString& path);

private:
    QString _etc;
    QString _confd;
    QString _sited;
    QString _apps;
    QString _root;
    QString _logs;
    QString _tmp;
    QString _db;
    QString _webserver;
    QString _userWebserverIp;
    int _userWebserverPort = 0;
    int _uiWebserverPort = 0;
    int _uiWebserverSecuredPort = 0;
    int _apacheVersion = 2020;
    int _nodeId = 0;
    QString _dbType;
    QString _dbName;
    QString _dbHostName;
    int _dbPort = 0;
    QString _dbUsername;
    QString _dbPassword;
    QString _dbSqliteJournalMode;
    QString _dbConnectOptions;
    QString _dbSettingsOrigin;
    QString _dbSlowQueryLog;
    int _dbSlowQueryTimeout = 1000;
    QString _dbQueryLog;
    bool _dbDebugModeEnable = false;
    QStringList _dbDebugProcessList;
    QString _dbDebugLogRegex;
    unsigned int _httpd_uid = 0;
    unsigned int _httpd_gid = 0;
    INSTALLATION_PROFILE _installationProfile = PROFILE_UNKNOWN;
    bool _isSqlite = true;
    QString _ksVersion;
    QString _defaultPhpVersion;
    QString _phpFolder;
    KDebug::StreamId _log;

    static QString _defaultRoot;
    static QString _defaultEtc;
    static QString _defaultConfd;
    static QString _defaultSited;
    static QString _defaultLogs;
    static QString _defaultTmp;
    static QString _defaultApps;
    static QString _defaultDb;
    static bool _isOxlenStandalone;
    static QString _cloudHostHome;
};

#endif // KOVOSERVERINFO_H
