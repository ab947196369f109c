#ifndef KEVENTDCONFIG_H
#define KEVENTDCONFIG_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

class KApplicationParametersRegistry;

/// Every setting of the event daemon, read at construction from its own ini
/// file (prefix "kovo_monitor"), the global directives file and
/// "kovo_database.ini" beside the daemon's ini file (prefix "kovo"). The
/// first construction in a process registers the log streams "Eventd"
/// (MON_LOG) and "EventdKDO" (KDO); every construction applies the log levels
/// and writes the configuration dump. Read-only once built.
class KEventdConfig
{
public:
    /// The commit retry limit: fixed, whatever the ini file says.
    static constexpr qint32 MaxCommitRetry = 3;
    /// Bounds of the batch size in queue takes: 0 would never process
    /// anything and a huge count would gather for ever.
    static constexpr quint64 MinQueueFlushInterval = 1;
    static constexpr quint64 MaxQueueFlushInterval = 1000;

    /// Throws KException when a file is missing, a name is undeclared or a
    /// boolean does not read as one; no object results then.
    KEventdConfig();
    ~KEventdConfig();

    /// Path of the daemon's ini file, from the command line.
    static QByteArray _configurationFile;
    /// The daemon's parameter descriptor (XML).
    static QByteArray _DD;
    /// The global directives descriptor (XML).
    static QByteArray _globalsDD;
    /// The descriptor of "kovo_database.ini".
    static const char* const DATABASE_DD;

    /// The name of the one-daemon lock file (`single_instance_sem`), read
    /// from the daemon's ini file alone, before any configuration: nothing is
    /// opened for writing, no log stream registered. Throws KException as the
    /// constructor does for that file.
    static QString singleInstanceName();

    QByteArray _nodeId;
    quint32 _httpdGid = 0;
    QByteArray _eventsTransport;
    QByteArray _commandsTransport;
    QString _dbDir;
    QString _dbType;
    QString _dbName;
    QString _dbHostName;
    quint32 _dbPort = 0;
    QString _dbUser;
    QString _dbPassword;
    QString _sqliteJournalMode;
    qint32 _maxCommitRetry = MaxCommitRetry;
    qint64 _aggregationTtl = 0;
    qint32 _maxReportingInterval = 0;
    QString _tempDir;
    QString _sendmailFrom;
    quint64 _maxEventsQueueSize = 0;
    QString _singleInstanceSem;
    quint64 _queueFlushInterval = MinQueueFlushInterval;
    qint32 _functionArgumentMaxSize = 0;
    QString _confDir;
    bool _disableEventBuffering = false;
    bool _generateUniqueEvents = false;

private:
    KEventdConfig(const KEventdConfig&) = delete;
    KEventdConfig& operator=(const KEventdConfig&) = delete;

    void loadParameters(KApplicationParametersRegistry& daemon, KApplicationParametersRegistry& globals,
                        KApplicationParametersRegistry& database);
    void deriveTransports(const QString& eventsParameter, const QString& commandsParameter);

    static bool streamRegistered;
};

#endif // KEVENTDCONFIG_H
