#ifndef JQCONFIG_H
#define JQCONFIG_H

#include "JqStoreConfig.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QPair>
#include <QtCore/QString>

#include <memory>

class KApplicationParametersRegistry;

/// The configuration of the job queue daemon: its ini file, the global
/// directives, the database settings and the monitor's events transport.
/// One per process; directives are looked up by short name ("history" for
/// "kovo_jobqueue.history") at the moment of the call, so a reload shows at
/// once. The registry is shared: a reload swaps it while lookups on other
/// threads keep the one they started with.
class JqConfig : public JqStoreConfig
{
public:
    static JqConfig* instance();
    /// Destroys the singleton (the service does this at its end).
    static void destroyInstance();

    /// Loads the configuration from the ini file; throws KException.
    void init(const QString& iniPath);
    /// Loads the configuration again from the same file; throws KException,
    /// and the previous values stay in use when the new file cannot be read.
    bool reload() override;

    /// Every kovo_jobqueue directive without its prefix, with the database
    /// pair "sqlite:file=jobqueue.db" on SQLite.
    QList<QPair<QByteArray, QByteArray>> getVars() const;
    int getNumValue(const QByteArray& name) const override;
    bool getBoolValue(const QByteArray& name) const override;
    QMutex& mutex() override { return _mutex; }
    QString getStrValue(const QByteArray& name) const;
    /// Where the ini file sets the directive (short name): "<file>:<line>",
    /// empty when its value is the default.
    QString whereSet(const QByteArray& name) const;
    /// The log's level: daemon.log_verbosity_level, its default when wrong.
    int logLevel() const;

    void setLogToStderr(bool toStderr) { _logToStderr = toStderr; }
    bool logToStderr() const { return _logToStderr; }
    const QString& iniPath() const { return _iniPath; }
    int httpdUid() const { return _httpdUid; }
    int httpdGid() const { return _httpdGid; }
    const QByteArray& tempDir() const { return _tempDir; }
    const QByteArray& confDir() const { return _confDir; }
    const QString& monitorTransport() const { return _monitorTransport; }
    bool generateUniqueEvents() const { return _generateUniqueEvents; }

    // What the job store reads.
    int nodeId() const override { return _nodeId; }
    QString installDir() const override { return _installDir; }
    QByteArray dataDir() const override { return _dataDir; }
    QString dbType() const override { return _dbType; }
    QString dbHostName() const override { return _dbHost; }
    int dbPort() const override { return _dbPort; }
    QString dbUser() const override { return _dbUser; }
    QString dbPassword() const override { return _dbPassword; }
    QString dbName() const override { return _dbName; }
    QString sqliteJournalMode() const override { return _sqliteJournalMode; }
    /// "etc/taskd.ini" when its kovo_jobqueue.database keys set the database.
    QString dbSettingsOrigin() const override;
    int dbCacheSize() const override;
    bool useDbSharedLock() const override;
    QString defaultQueueName() const override;

    /// The descriptor of the kovo_jobqueue directives and the global one (XML).
    static QByteArray _DD;
    static QByteArray _globalsDD;

    ~JqConfig() override;

private:
    JqConfig();
    JqConfig(const JqConfig&) = delete;
    JqConfig& operator=(const JqConfig&) = delete;

    std::shared_ptr<const KApplicationParametersRegistry> registry() const;
    void load();
    bool readSpecialSettings();
    void readDatabaseIni();

    static JqConfig* _instance;

    QMutex _mutex;
    std::shared_ptr<const KApplicationParametersRegistry> _registry;
    QString _iniPath;
    bool _logToStderr = false;
    bool _generateUniqueEvents = false;
    int _httpdGid = 0;
    int _httpdUid = 0;
    QByteArray _tempDir;
    QByteArray _dataDir;
    QString _installDir;
    QByteArray _confDir;
    QString _dbType;
    QString _dbHost;
    QString _dbName;
    QString _dbUser;
    QString _dbPassword;
    int _dbPort = 0;
    QString _sqliteJournalMode;
    bool _ownDbSettings = false;
    int _nodeId = 0;
    QString _monitorTransport;
};

#endif // JQCONFIG_H
