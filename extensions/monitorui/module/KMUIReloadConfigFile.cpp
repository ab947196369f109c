/*
 * Turns the settings file into the connection the monitor database uses. readSettings() parses the
 * file into one DatabaseSettings value and storeSettings() copies that into monitor_ui_globals.
 * Start-up stores the values unchecked, while a reload edits the manager's connection description
 * in place and stores them only once a connection test has passed. _lastModified ties the calls
 * together: reloadIfModified() does nothing while it is 0, and a failed reload records the file's
 * time too, so an unusable file is tried once and not at every check.
 */
#include "KMUIReloadConfigFile.h"

#include "KException.h"
#include "KMDatabase.h"
#include "KMDbInitData.h"
#include "KMonitorUIExtMgr.h"
#include "KScanDir.h"
#include "MonitorLog.h"
#include "MonitorUIGlobals.h"
#include "kovo_config.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <sys/stat.h>

KMUIReloadConfigFile gUIConfigReloader;

namespace
{
// The database settings and the defaults that hold for missing keys.
struct DatabaseSettings {
    QString type = QStringLiteral("SQLITE");
    QString name = QStringLiteral("monitor.db");
    QString hostName;
    QString user;
    QString password;
    QString journalMode;
    int port = 3306;
};

// Fields start from the struct's defaults and a missing key leaves them alone, so an empty file
// yields SQLITE, monitor.db and port 3306.
DatabaseSettings readSettings(bool withJournalMode)
{
    KScanDir scanner(MON_LOG);
    scanner.addFile(KMUIReloadConfigFile::settingsFilePath());
    scanner.scan();
    DatabaseSettings s;
    scanner.getStringValueTrimmed(QStringLiteral("kovo.database.type"), s.type);
    scanner.getStringValueTrimmed(QStringLiteral("kovo.database.name"), s.name);
    scanner.getStringValueTrimmed(QStringLiteral("kovo.database.host_name"), s.hostName);
    scanner.getStringValueTrimmed(QStringLiteral("kovo.database.user"), s.user);
    scanner.getStringValueTrimmed(QStringLiteral("kovo.database.password"), s.password);
    if (withJournalMode)
        scanner.getStringValueTrimmed(QStringLiteral("kovo.database.sqlite_journal_mode"), s.journalMode);
    // The port's default is given here as well as in the struct; a change has to be made in both
    // places.
    s.port = scanner.getInt(QStringLiteral("kovo.database.port"), 3306);
    return s;
}

// The flag has to match the one given to readSettings(): a value read without the journal mode
// holds an empty one, which would overwrite the global's.
void storeSettings(const DatabaseSettings& s, bool withJournalMode)
{
    kmSetGlobalString(monitor_ui_globals.db_host_name, s.hostName);
    kmSetGlobalString(monitor_ui_globals.db_type, s.type);
    kmSetGlobalString(monitor_ui_globals.db_password, s.password);
    monitor_ui_globals.db_port = s.port;
    kmSetGlobalString(monitor_ui_globals.db_user, s.user);
    kmSetGlobalString(monitor_ui_globals.db_name, s.name);
    if (withJournalMode)
        kmSetGlobalString(monitor_ui_globals.db_sqlite_journal_mode, s.journalMode);
}
} // namespace

// The file's time is taken when start-up first reads it: at load time the
// global directives that say where the file is are not read yet.
KMUIReloadConfigFile::KMUIReloadConfigFile() : _lastModified(0) {}

// A null configuration directory counts as empty text and gives a path directly under the root,
// which is why getFileModificationTime() tests for null before it asks for the path.
QString KMUIReloadConfigFile::settingsFilePath()
{
    const char* confDir = kovo_get_conf_dir();
    return QStringLiteral("%1%2%3")
        .arg(QString::fromLocal8Bit(confDir ? confDir : ""), QDir::separator(), QStringLiteral("kovo_database.ini"));
}

// 0 stands for "no time known", both without a directory and when stat() fails.
time_t KMUIReloadConfigFile::getFileModificationTime() const
{
    // Before the global directives are known there is no file to look at.
    if (!kovo_get_conf_dir())
        return 0;
    const QString path = settingsFilePath();
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        KLOG(MON_LOG, KDebug::KDBG1) << "Failed to get file timestamp for:" << path;
        return 0;
    }
    return status.st_mtime;
}

// Any difference counts, not just a later time: with 1000 recorded, a restored older file stamped
// 900 is a change, while a file that is gone (0) is not.
bool KMUIReloadConfigFile::isFileModified() const
{
    if (_lastModified == 0)
        return false;
    const time_t now = getFileModificationTime();
    return now != 0 && now != _lastModified;
}

void KMUIReloadConfigFile::initializeDatabaseConfig()
{
    storeSettings(readSettings(false), false);
    // Only a connection test can say that the database is reachable.
    KLOG(MON_LOG, KDebug::KNOTICE) << "Database settings read from" << settingsFilePath();
    _lastModified = getFileModificationTime();
}

void KMUIReloadConfigFile::reloadDatabaseConfig()
{
    const DatabaseSettings s = readSettings(true);
    KLOG(MON_LOG, KDebug::KNOTICE) << "Reloading configuration...";

    // Throws before anything has been altered, so a missing manager leaves the settings as they
    // were.
    KMonitorUIExtMgr* manager = KMonitorUIExtMgr::getInstance();
    // A type the module cannot use changes nothing: the previous database
    // stays in use rather than a file named after a MySQL schema.
    if (s.type != QLatin1String("SQLITE") && s.type != QLatin1String("MYSQL")) {
        KLOG(MON_LOG, KDebug::KERROR) << QStringLiteral("Undefined DB type: %1").arg(s.type)
                                      << "- keeping the previous database settings";
        _lastModified = getFileModificationTime();
        return;
    }
    KMDbInitData* description = manager->monitorDbInitData();
    // A full copy, taken before the edits below, because description points at the manager's own
    // object.
    const KMDbInitData previous(*description);

    KMDatabase::instance()->releaseDb();
    const QString name = s.type == QLatin1String("SQLITE") ? QStringLiteral("monitor.db") : s.name;
    description->_hostName = s.hostName;
    description->_port = static_cast<uint>(s.port);
    description->_user = s.user;
    description->_password = s.password;
    description->_name = name;
    description->setDbName(name, s.type);
    KLOG(MON_LOG, KDebug::KDBG1) << description->toString();

    // The manager opens the database from the object just edited; true asks it to test the
    // connection too.
    if (manager->reconnectToDb(true)) {
        storeSettings(s, true);
        KLOG(MON_LOG, KDebug::KNOTICE) << "Successfully established connection to the database";
    } else {
        KLOG(MON_LOG, KDebug::KERROR) << "Failed to establish connection. Reverting back to previous settings";
        KMDatabase::instance()->releaseDb();
        *description = previous;
        KLOG(MON_LOG, KDebug::KDBG1) << description->toString();
        // No test this time: the old settings are put back whether or not their database answers.
        manager->reconnectToDb(false);
    }
    _lastModified = getFileModificationTime();
}

void KMUIReloadConfigFile::reloadIfModified()
{
    if (!isFileModified())
        return;
    try {
        reloadDatabaseConfig();
    } catch (const KException& e) {
        KLOG(MON_LOG, KDebug::KERROR) << "Failed to reload the database settings:" << e.what();
        // Without a manager the next request would fail the same way.
        _lastModified = getFileModificationTime();
    }
}
