#include "JqConfig.h"

#include "JqLog.h"
#include "JqStoreLog.h"
#include "KApplicationParametersRegistry.h"
#include "KDaemonUsers.h"
#include "KDbInitData.h"
#include "KException.h"
#include "KPhpIniParser.h"
#include "KScanDir.h"
#include "KService.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QSettings>
#include <QtCore/QStringList>

#include <atomic>

JqConfig* JqConfig::_instance = nullptr;
QByteArray JqConfig::_DD;
QByteArray JqConfig::_globalsDD;

namespace
{
const QString kPrefix = QStringLiteral("kovo_jobqueue");

/// A plain key-value ini file: the keys of its first section, or the top
/// level when it has none; a missing key reads as empty.
class PlainIni
{
public:
    explicit PlainIni(const QString& path) : _settings(path, QSettings::IniFormat)
    {
        const QStringList groups = _settings.childGroups();
        if (!groups.isEmpty())
            _settings.beginGroup(groups.first());
    }
    bool contains(const QString& key) const { return _settings.contains(key); }
    QString text(const QString& key) const
    {
        const QVariant value = _settings.value(key);
        // The reader splits a value at commas; the text is wanted whole.
        if (value.type() == QVariant::StringList)
            return value.toStringList().join(QLatin1Char(','));
        return value.toString();
    }
    int number(const QString& key) const { return text(key).trimmed().toInt(); }

private:
    QSettings _settings;
};

/// An int the installer may leave unwritten (the descriptor has no default
/// for it): 0 then.
int writtenInt(const KApplicationParametersRegistry& registry, const char* name)
{
    for (const auto& pair : registry.getValuesList())
        if (pair.first == name) {
            int value = 0;
            registry.getValue(QString::fromLatin1(name), value);
            return value;
        }
    return 0;
}
} // namespace

JqConfig* JqConfig::instance()
{
    if (!_instance)
        _instance = new JqConfig;
    return _instance;
}

void JqConfig::destroyInstance()
{
    if (JqStoreConfig::instance() == _instance)
        JqStoreConfig::setInstance(nullptr);
    delete _instance;
    _instance = nullptr;
}

JqConfig::JqConfig() = default;
JqConfig::~JqConfig() = default;

std::shared_ptr<const KApplicationParametersRegistry> JqConfig::registry() const
{
    auto current = std::atomic_load(&_registry);
    if (!current)
        throw KException(QStringLiteral("The job queue configuration is not loaded"));
    return current;
}

void JqConfig::init(const QString& iniPath)
{
    if (iniPath.isEmpty())
        throw KException(QStringLiteral("please specify path to a valid configuration file"));
    _iniPath = iniPath;
    load();
    JqStoreConfig::setInstance(this);
}

bool JqConfig::reload()
{
    KLOG(JQ, KDebug::KDBG1) << "Config : reloading configuration from" << _iniPath;
    // The previous registry is released by the last lookup still using it.
    load();
    return true;
}

namespace
{
/// The directives this thread has read from one registry, by type. A read
/// through the registry builds the full name and converts the text again
/// each time, a few thousand instructions, and the scheduler reads some for
/// every job; a registry never changes, so each value is worked out once.
/// A reload brings a new registry and with it an empty memo. The registry
/// is held, so that no later one can take its address while it is the key.
struct Memo {
    std::shared_ptr<const KApplicationParametersRegistry> of;
    QHash<QByteArray, int> numbers;
    QHash<QByteArray, bool> flags;
    QHash<QByteArray, QString> texts;
};

thread_local Memo t_memo;

template <typename T>
T memoized(const std::shared_ptr<const KApplicationParametersRegistry>& registry, QHash<QByteArray, T> Memo::*table,
           const QByteArray& name)
{
    if (t_memo.of != registry) {
        t_memo = Memo();
        t_memo.of = registry;
    }
    QHash<QByteArray, T>& values = t_memo.*table;
    const auto known = values.constFind(name);
    if (known != values.cend())
        return *known;
    T value{};
    registry->getValue(QString::fromLatin1(name), value);
    values.insert(name, value);
    return value;
}
} // namespace

int JqConfig::getNumValue(const QByteArray& name) const
{
    return memoized(registry(), &Memo::numbers, name);
}

int JqConfig::logLevel() const
{
    return registry()->levelValue(QStringLiteral("daemon.log_verbosity_level"));
}

bool JqConfig::getBoolValue(const QByteArray& name) const
{
    return memoized(registry(), &Memo::flags, name);
}

QString JqConfig::getStrValue(const QByteArray& name) const
{
    return memoized(registry(), &Memo::texts, name);
}

QString JqConfig::whereSet(const QByteArray& name) const
{
    const QString key = kPrefix + QLatin1Char('.') + QString::fromLatin1(name);
    KPhpIniParser file(QStringList{key});
    file.read(_iniPath, key);
    const int line = file.lineOf(key);
    return line > 0 ? QStringLiteral("%1:%2").arg(_iniPath, QString::number(line)) : QString();
}

int JqConfig::dbCacheSize() const
{
    return getNumValue("db_cache_size");
}

bool JqConfig::useDbSharedLock() const
{
    return getBoolValue("use_db_shared_lock");
}

QString JqConfig::defaultQueueName() const
{
    return getStrValue("queue_name");
}

QList<QPair<QByteArray, QByteArray>> JqConfig::getVars() const
{
    QList<QPair<QByteArray, QByteArray>> vars = registry()->getValuesList();
    if (_dbType.compare(QLatin1String("sqlite"), Qt::CaseInsensitive) == 0)
        vars.append(qMakePair(QByteArray("database"), QByteArray("sqlite:file=jobqueue.db")));
    return vars;
}

void JqConfig::load()
{
    auto fresh = std::make_shared<const KApplicationParametersRegistry>(kPrefix, QString::fromUtf8(_DD),
                                                                         QStringList{_iniPath});
    std::atomic_store(&_registry, std::shared_ptr<const KApplicationParametersRegistry>(fresh));

    const QString globalsFile = getStrValue("global_directives_ini_file");
    const KApplicationParametersRegistry globals(KApplicationParametersRegistry::GlobalDirectives(),
                                                 QString::fromUtf8(_globalsDD), globalsFile);
    QString logDir;
    globals.getValue(QStringLiteral("log_dir"), logDir);
    globals.getValue(QStringLiteral("monitor_generate_unique_events"), _generateUniqueEvents);
    const QString logFile = logDir + QDir::separator() + QStringLiteral("taskd.log");

    // The log file is set up once per process; a reload keeps it.
    static bool streamRegistered = false;
    if (!_logToStderr && !streamRegistered) {
        JQ = KDebug::registerDaemonStream("JobQueue", QFile::encodeName(logFile).constData());
        JqStoreLog::stream = JQ;
        KDebug::registerCrashHandler(JQ);
        KDebug::setRotationSize(JQ, getNumValue("daemon.log_rotation_size"));
        KDebug::setPrintProcessIdAndThreadId(true);
        streamRegistered = true;
    }
    KDebug::setDebugLevel(JQ, logLevel());
    // The node id of the database settings is read from the file directly.
    fresh->warnOfProblems(JQ, {QStringLiteral("kovo_jobqueue.node_id")});
    globals.warnOfProblems(JQ);

    KLOG(KDebug::STDERR, KDebug::KDBG1) << "Config : log file at" << logFile;
    KLOG(JQ, KDebug::KDBG1) << "Config : log file at" << logFile;
    KLOG(JQ, KDebug::KDBG1) << "Config : binding is" << getStrValue("binding");
    KLOG(JQ, KDebug::KDBG1) << "Config : queue name is" << getStrValue("queue_name");
    KLOG(JQ, KDebug::KDBG1) << "Config : backend server is" << getStrValue("back_end_server");
    KLOG(JQ, KDebug::KDBG1) << "Config : max http jobs is" << getNumValue("max_http_jobs");
    KLOG(JQ, KDebug::KDBG1) << "Config : connection timeout is" << getNumValue("connection_timeout");
    KLOG(JQ, KDebug::KDBG1) << "Config : client read timeout is" << getNumValue("client_read_timeout");
    KLOG(JQ, KDebug::KDBG1) << "Config : client write timeout is" << getNumValue("client_write_timeout");
    KLOG(JQ, KDebug::KDBG1) << "Config : execution queues are -" << getStrValue("execution_queues");
    KLOG(JQ, KDebug::KDBG1) << "Config : event aggregation -" << (_generateUniqueEvents ? "true" : "false");

    _httpdUid = writtenInt(globals, "httpd_uid");
    _httpdGid = writtenInt(globals, "httpd_gid");
    KLOG(JQ, KDebug::KDBG1) << "Config : httpd_uid is" << _httpdUid;
    KLOG(JQ, KDebug::KDBG1) << "Config : httpd_gid is" << _httpdGid;

    QString text;
    globals.getValue(QStringLiteral("temp_dir"), text);
    _tempDir = text.toLocal8Bit();
    globals.getValue(QStringLiteral("data_dir"), text);
    _dataDir = text.toLocal8Bit();
    globals.getValue(QStringLiteral("conf_dir"), text);
    _confDir = text.toLocal8Bit();
    globals.getValue(QStringLiteral("install_dir"), _installDir);
    // The users the event daemon may run as, for the reporter.
    const QString untrusted = KDaemonUsers::take(QString::fromLocal8Bit(_confDir));
    if (!untrusted.isEmpty())
        KLOG(JQ, KDebug::KWARNING) << untrusted;
    globals.getValue(QStringLiteral("node_id"), _nodeId);
    KLOG(JQ, KDebug::KDBG1) << "Config : node id is" << _nodeId;

    _ownDbSettings = readSpecialSettings();
    if (!_ownDbSettings)
        readDatabaseIni();
    KLOG(JQ, KDebug::KDBG1) << "Config : db type is" << _dbType;
    if (!_dbType.isEmpty() && _dbType.compare(QLatin1String("sqlite"), Qt::CaseInsensitive) != 0) {
        KLOG(JQ, KDebug::KDBG1) << "Config : using MySQL server at" << _dbHost;
    } else {
        _dbType = QStringLiteral("SQLITE");
        KLOG(JQ, KDebug::KDBG1) << "Config : db name is" << _dbName;
    }

    KScanDir eventdIni(JQ);
    eventdIni.addFile(QString::fromLocal8Bit(_confDir) + QStringLiteral("/eventd.ini"));
    eventdIni.scan();
    _monitorTransport = QStringLiteral("events.sock");
    QString transport;
    if (eventdIni.getStringValueTrimmed(QStringLiteral("kovo_monitor.daemon.events_transport_parameter"), transport))
        _monitorTransport = transport;
    KLOG(JQ, KDebug::KDBG1) << "Config : monitor path:" << _monitorTransport;
}

QString JqConfig::dbSettingsOrigin() const
{
    return _ownDbSettings ? QStringLiteral("etc/taskd.ini") : KDbInitData::databaseIni();
}

bool JqConfig::readSpecialSettings()
{
    const PlainIni ini(QString::fromLocal8Bit(_confDir) + QStringLiteral("/taskd.ini"));
    _dbType = ini.text(QStringLiteral("kovo_jobqueue.database.type"));
    if (_dbType.isEmpty()) {
        KLOG(JQ, KDebug::KDBG2) << "No special db settings in taskd.ini";
        return false;
    }
    _dbHost = ini.text(QStringLiteral("kovo_jobqueue.database.host_name"));
    _dbUser = ini.text(QStringLiteral("kovo_jobqueue.database.user"));
    _dbPassword = ini.text(QStringLiteral("kovo_jobqueue.database.password"));
    _dbName = ini.text(QStringLiteral("kovo_jobqueue.database.name"));
    _dbPort = ini.number(QStringLiteral("kovo_jobqueue.database.port"));
    _nodeId = ini.number(QStringLiteral("kovo_jobqueue.node_id"));
    return true;
}

void JqConfig::readDatabaseIni()
{
    const QString path = QString::fromLocal8Bit(_confDir) + QStringLiteral("/kovo_database.ini");
    const PlainIni ini(path);
    _dbType = ini.text(QStringLiteral("kovo.database.type"));
    if (_dbType.isEmpty()) {
        KLOG(JQ, KDebug::KERROR) << "Unable to read \"database.type\" directive from " << path;
        // A start by hand or by a control script hears it too: taskd runs on
        // without the settings it was given.
        KService::sayOnTerminal(JQ, QStringLiteral("Unable to read \"database.type\" directive from %1").arg(path));
        return;
    }
    _dbHost = ini.text(QStringLiteral("kovo.database.host_name"));
    _dbUser = ini.text(QStringLiteral("kovo.database.user"));
    _dbPassword = ini.text(QStringLiteral("kovo.database.password"));
    _dbName = ini.text(QStringLiteral("kovo.database.name"));
    _dbPort = ini.number(QStringLiteral("kovo.database.port"));
    _sqliteJournalMode = ini.text(QStringLiteral("kovo.database.sqlite_journal_mode"));
}
