/*
 * Builds the daemon's settings from three ini files that are found one after another: the daemon's
 * own file names the global directives file, and the database file is looked for beside the
 * daemon's. The constructor opens a registry for each, sets up logging between them, and hands all
 * three to loadParameters(), which copies the values into the fields, converts units and finishes
 * with deriveTransports(). The registries last no longer than the construction. A reload in
 * KEventdMgr builds a second object in the same process, so whatever is done here must bear
 * repeating.
 */
#include "KEventdConfig.h"

#include "KApplicationParametersRegistry.h"
#include "KDOLog.h"
#include "KDaemonUsers.h"
#include "KMGlobalConfig.h"
#include "KMMapAllocator.h"
#include "KovoServerInfo.h"
#include "MonitorLog.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <memory>
#include <unistd.h>

// The path and the two descriptors must be filled in before the constructor or
// singleInstanceName() runs, since both read them. Being static, they also serve the object built
// at a reload.
QByteArray KEventdConfig::_configurationFile;
QByteArray KEventdConfig::_DD;
QByteArray KEventdConfig::_globalsDD;
// Shared by all constructions in the process. Once it is set, a later construction keeps the
// existing streams, so a changed log directory or rotation size waits for a new process.
bool KEventdConfig::streamRegistered = false;

namespace
{
/// The directive has a value in the registry's ini files.
bool isWritten(const KApplicationParametersRegistry& registry, const QByteArray& name)
{
    for (const auto& pair : registry.getValuesList())
        if (pair.first == name)
            return true;
    return false;
}
} // namespace

// loadParameters() asks for these names without the leading "kovo.", which is the registry's
// prefix: "database.port" there is "kovo.database.port" here. A setting added there needs its
// entry here, as an undeclared name throws. The text is decoded with fromLatin1(), so keep it to
// ASCII.
const char* const KEventdConfig::DATABASE_DD = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<deploymentDescriptor ddVersion="2.0" xmlns="http://kovo-server.local/ns/deployment"
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xsi:schemaLocation="http://kovo-server.local/ns/deployment KDeploymentDescriptor.xsd">
  <applicationGeneralInfo type="daemon">
    <products><product name="VantorPE"/></products>
    <installation><iniFileName>kovo_database.ini</iniFileName></installation>
  </applicationGeneralInfo>
  <description><short>Common Database INI file</short><long>Common Database INI file</long></description>
  <parameters>
    <parameter name="kovo.database.type" type="string" visibility="toUser">
      <validation><enums><enum>SQLITE</enum><enum>MYSQL</enum></enums></validation>
      <defaultValues><defaultValue><fixed>SQLITE</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.database.name" type="string" visibility="toUser">
      <defaultValues><defaultValue><fixed></fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.database.host_name" type="string" visibility="toUser">
      <defaultValues><defaultValue><fixed></fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.database.port" type="int" visibility="toUser">
      <defaultValues><defaultValue><fixed>3306</fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.database.user" type="string" visibility="toUser">
      <defaultValues><defaultValue><fixed></fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.database.password" type="string" visibility="toUser">
      <defaultValues><defaultValue><fixed></fixed></defaultValue></defaultValues>
    </parameter>
    <parameter name="kovo.database.sqlite_journal_mode" type="string" visibility="toUser">
      <defaultValues><defaultValue><fixed>DELETE</fixed></defaultValue></defaultValues>
    </parameter>
  </parameters>
</deploymentDescriptor>
)XML";

QString KEventdConfig::singleInstanceName()
{
    // A registry of its own, dropped on return; the constructor reads the file afresh, so both
    // take the name from the same directive but from separate reads.
    const KApplicationParametersRegistry daemon(QStringLiteral("kovo_monitor"), QString::fromUtf8(_DD),
                                                {QFile::decodeName(_configurationFile)});
    QString name;
    daemon.getValue(QStringLiteral("single_instance_sem"), name);
    return name;
}

KEventdConfig::KEventdConfig()
{
    // Comes first because the path of the global directives file is known only from here.
    std::unique_ptr<KApplicationParametersRegistry> daemon(new KApplicationParametersRegistry(
        QStringLiteral("kovo_monitor"), QString::fromUtf8(_DD), {QFile::decodeName(_configurationFile)}));

    QString globalsFile;
    daemon->getValue(QStringLiteral("global_directives_ini_file"), globalsFile);
    KMGlobalConfig::get().setLog(MON_LOG);
    // The global file is read twice: here into the shared KMGlobalConfig, which outlives this
    // constructor, and below into a local registry that supplies this object's own fields.
    KMGlobalConfig::get().loadConfiguration(QFile::encodeName(globalsFile));

    std::unique_ptr<KApplicationParametersRegistry> globals(new KApplicationParametersRegistry(
        KApplicationParametersRegistry::GlobalDirectives(), QString::fromUtf8(_globalsDD), globalsFile));

    QString logDir;
    // The log directory is a global directive, which is why the streams cannot be registered any
    // earlier than this.
    globals->getValue(QStringLiteral("log_dir"), logDir);
    // With log_dir "/var/log/kovo" this gives "/var/log/kovo/eventd.log".
    const QByteArray logFile = QFile::encodeName(logDir + QDir::separator() + QStringLiteral("eventd.log"));
    if (streamRegistered) {
        KLOG(MON_LOG, KDebug::KDBG1) << "Log streams already registered";
    } else {
        streamRegistered = true;
        int rotationSize = 0;
        daemon->getValue(QStringLiteral("daemon.log_rotation_size"), rotationSize);
        // Both streams write to the same file. They are registered separately so that
        // loadParameters() can give each its own level.
        MON_LOG = KDebug::registerDaemonStream("Eventd", logFile.constData());
        KDebug::setRotationSize(MON_LOG, rotationSize);
        KDO = KDebug::registerDaemonStream("EventdKDO", logFile.constData());
        KDebug::setRotationSize(KDO, rotationSize);
    }

    // A relative path is resolved against the current directory. For example,
    // "/opt/kovo/etc/monitor.ini" leads to "/opt/kovo/etc/kovo_database.ini".
    const QString databaseFile = QFileInfo(QFile::decodeName(_configurationFile)).absolutePath() + QDir::separator() +
                                 QStringLiteral("kovo_database.ini");
    std::unique_ptr<KApplicationParametersRegistry> database(
        new KApplicationParametersRegistry(QStringLiteral("kovo"), QString::fromLatin1(DATABASE_DD), {databaseFile}));

    KDebug::setPrintProcessIdAndThreadId(true);
    // Must follow the stream registration, since it sets levels on MON_LOG and KDO and logs to the
    // former.
    loadParameters(*daemon, *globals, *database);
}

KEventdConfig::~KEventdConfig() = default;

void KEventdConfig::loadParameters(KApplicationParametersRegistry& daemon, KApplicationParametersRegistry& globals,
                                   KApplicationParametersRegistry& database)
{
    int nodeId = 0;
    globals.getValue(QStringLiteral("node_id"), nodeId);
    // Kept as decimal text, 7 becoming "7", for the event chain; KEventdMgr::updateStatistics()
    // turns it back into a number.
    _nodeId = QByteArray::number(nodeId);

    // The line below shows the level as written; a wrong one runs at the default.
    int verbosity = 0;
    daemon.getValue(QStringLiteral("daemon.log_verbosity"), verbosity);
    KDebug::setDebugLevel(MON_LOG, daemon.levelValue(QStringLiteral("daemon.log_verbosity")));
    KDebug::setDebugLevel(KDO, daemon.levelValue(QStringLiteral("daemon.kdo_log_verbosity")));
    KLOG(MON_LOG, KDebug::KSYSTEM) << static_cast<qint64>(::getpid()) << "Eventd Verbosity Level:" << verbosity;
    // Asked after the levels are set, so these warnings are filtered by the configured verbosity.
    daemon.warnOfProblems(MON_LOG);
    globals.warnOfProblems(MON_LOG);

    QString eventsParameter;
    QString commandsParameter;
    daemon.getValue(QStringLiteral("single_instance_sem"), _singleInstanceSem);
    daemon.getValue(QStringLiteral("daemon.events_transport_parameter"), eventsParameter);
    daemon.getValue(QStringLiteral("daemon.commands_transport_parameter"), commandsParameter);

    int dbPort = 0;
    database.getValue(QStringLiteral("database.type"), _dbType);
    database.getValue(QStringLiteral("database.name"), _dbName);
    database.getValue(QStringLiteral("database.host_name"), _dbHostName);
    database.getValue(QStringLiteral("database.port"), dbPort);
    database.getValue(QStringLiteral("database.user"), _dbUser);
    database.getValue(QStringLiteral("database.password"), _dbPassword);
    database.getValue(QStringLiteral("database.sqlite_journal_mode"), _sqliteJournalMode);
    _dbPort = static_cast<quint32>(dbPort);

    int ttl = 0;
    int queueSize = 0;
    int flushInterval = 0;
    int argumentSize = 0;
    QString rulesFile;
    daemon.getValue(QStringLiteral("daemon.aggregation.ttl"), ttl);
    daemon.getValue(QStringLiteral("daemon.aggregation.max_reporting_interval"), _maxReportingInterval);
    daemon.getValue(QStringLiteral("daemon.events_rules_file_name"), rulesFile);
    daemon.getValue(QStringLiteral("sendmail_from"), _sendmailFrom);
    daemon.getValue(QStringLiteral("max_events_queue_size"), queueSize);
    daemon.getValue(QStringLiteral("queue_flush_interval"), flushInterval);
    daemon.getValue(QStringLiteral("function_argument_max_size"), argumentSize);
    _aggregationTtl = ttl;

    QString dataDir;
    int httpdGid = 0;
    globals.getValue(QStringLiteral("temp_dir"), _tempDir);
    globals.getValue(QStringLiteral("data_dir"), dataDir);
    // Has to be read before the next step, which takes the daemon users from this directory.
    globals.getValue(QStringLiteral("conf_dir"), _confDir);
    // The users the node's daemons run as, for the clients of their sockets
    // (its own wake-up connection too) and its checks of their files.
    const QString untrusted = KDaemonUsers::take(_confDir);
    // The text is a warning and not an error: loading goes on with it logged.
    if (!untrusted.isEmpty())
        KLOG(MON_LOG, KDebug::KWARNING) << untrusted;
    globals.getValue(QStringLiteral("kovo.monitor_disable_event_buffering"), _disableEventBuffering, true);
    globals.getValue(QStringLiteral("kovo.monitor_generate_unique_events"), _generateUniqueEvents, true);
    // The test is on the directive being written and not on its value, because 0 is itself a valid
    // gid and could not mark a missing one.
    if (isWritten(globals, "httpd_gid")) {
        globals.getValue(QStringLiteral("httpd_gid"), httpdGid);
        // KEventdMgr gives this group to the socket files, to the shared memory holding the start
        // time and to the SQLite files it creates.
        _httpdGid = static_cast<quint32>(httpdGid);
        // The daemon's own readers attach the segments it gives that group.
        KMMapAllocator::setInstallationGroup(gid_t(_httpdGid));
    } else {
        // The installer writes the web server's group. Without it the socket
        // files keep the daemon's own group: nobody gains access by guess,
        // and the web server's workers cannot report until it is set.
        _httpdGid = static_cast<quint32>(::getgid());
        KLOG(MON_LOG, KDebug::KWARNING)
            << "kovo.httpd_gid is not set: the events and commands sockets keep the daemon's group"
            << _httpdGid << "and the web server's workers cannot reach them until it is set";
    }
    // A data_dir of "/data" gives "/data/db", which KEventdMgr passes on with the description of
    // both databases.
    _dbDir = dataDir + QDir::separator() + QStringLiteral("db");

    const KDebug::debug_level_t dump = KDebug::KDBG1;
    KLOG(MON_LOG, dump) << "Node ID:" << _nodeId;
    KLOG(MON_LOG, dump) << "Disable aggregation:" << _disableEventBuffering;
    KLOG(MON_LOG, dump) << "Monitor Generate Unique Events:" << _generateUniqueEvents;
    KLOG(MON_LOG, dump) << "Configuration File:" << _configurationFile;
    KLOG(MON_LOG, dump) << "Single Instance Semaphore:" << _singleInstanceSem;
    // The parameters are shown as configured; the socket paths made from them do not exist until
    // deriveTransports() runs at the end.
    KLOG(MON_LOG, dump) << "Events Transport-Parameter:" << eventsParameter;
    KLOG(MON_LOG, dump) << "Commands  Transport-Parameter:" << commandsParameter;
    KLOG(MON_LOG, dump) << "DB Dir:" << _dbDir;
    KLOG(MON_LOG, dump) << "DB Type:" << _dbType;
    KLOG(MON_LOG, dump) << "DB Name:" << _dbName;
    KLOG(MON_LOG, dump) << "DB Host-Name:" << _dbHostName;
    KLOG(MON_LOG, dump) << "DB Port:" << _dbPort;
    KLOG(MON_LOG, dump) << "DB User-Name:" << _dbUser;
    // A fixed text, so that neither the password nor its length gets into the log. Keep it so when
    // changing the dump.
    KLOG(MON_LOG, dump) << "DB Password:" << "******";
    KLOG(MON_LOG, dump) << "DB Max Commit Retry:" << MaxCommitRetry;
    KLOG(MON_LOG, dump) << "DB SQLITE journal mode:" << _sqliteJournalMode;
    KLOG(MON_LOG, dump) << "Aggregation TTL" << _aggregationTtl;
    KLOG(MON_LOG, dump) << "Max Reporting Interval" << _maxReportingInterval;
    KLOG(MON_LOG, dump) << "TMP Dir:" << _tempDir;
    KLOG(MON_LOG, dump) << "Send Mail From:" << _sendmailFrom;
    KLOG(MON_LOG, dump) << "Conf Dir:" << _confDir;
    KLOG(MON_LOG, dump) << "Events Rules Xml File:" << rulesFile;
    // Printed before the conversion below, so the log shows megabytes as in the ini file: 10, not
    // 10485760.
    KLOG(MON_LOG, dump) << "Max Events Queue Size:" << queueSize;
    KLOG(MON_LOG, dump) << "Queue flush interval:" << flushInterval;
    KLOG(MON_LOG, dump) << "Function Argument max size:" << argumentSize << "KB";

    _maxCommitRetry = MaxCommitRetry;
    // Megabytes to bytes. The value is widened before multiplying because 4096 * 1048576 is
    // 4294967296, which does not fit 32 bits. KEventdMgr uses the result as the queue's byte
    // budget and also to limit message sizes.
    _maxEventsQueueSize = static_cast<quint64>(static_cast<qint64>(queueSize) * 1048576);
    // Kilobytes to bytes, 64 becoming 65536. The product is taken unsigned, as overflow of a
    // signed int would be undefined behaviour.
    _functionArgumentMaxSize = static_cast<qint32>(static_cast<quint32>(argumentSize) * 1024u);
    // Read as a count of takes per batch: at least one, never unbounded.
    _queueFlushInterval = static_cast<quint64>(
        qBound<qint64>(MinQueueFlushInterval, flushInterval, MaxQueueFlushInterval));
    // Warns when the bounds changed the value: 0 runs as 1 and 5000 as 1000, while 10 passes
    // silently. qMax() turns a negative value such as -5 into 0 before the cast, and 0 differs
    // from the lower bound of 1, so it is reported too.
    if (static_cast<quint64>(qMax(flushInterval, 0)) != _queueFlushInterval)
        KLOG(MON_LOG, KDebug::KWARNING) << "kovo_monitor.queue_flush_interval" << flushInterval << "is out of range; using"
                                        << _queueFlushInterval;
    // Needs _tempDir, which was read from the globals above.
    deriveTransports(eventsParameter, commandsParameter);
}

void KEventdConfig::deriveTransports(const QString& eventsParameter, const QString& commandsParameter)
{
    // Stored in the local 8-bit encoding, which KEventdMgr::construct() reverses with
    // fromLocal8Bit(). Change both sides together, or a path with non-ASCII characters would come
    // out different.
    _eventsTransport = KovoServerInfo::getMonitorNetworkPath(eventsParameter, _tempDir, MON_LOG).toLocal8Bit();
    _commandsTransport = KovoServerInfo::getMonitorNetworkPath(commandsParameter, _tempDir, MON_LOG).toLocal8Bit();
}
