/*
 * Works out where an installation keeps its folders, ini files, databases and PHP versions, and
 * reads its settings. Each constructor here runs initialize, which settles one of three folder
 * layouts and then reads the directive files and the database file found through it. The layout
 * overrides are process-wide statics, so they have to be set before an object is built; the
 * folders of existing objects do not follow later changes. The path getters build on those
 * folders, and those for the active PHP version look at the disk on every call. Separate static
 * helpers check store ownership, folder groups and daemon ini files without an object.
 */
#include "KovoServerInfo.h"

#include "KException.h"
#include "KGlobals.h"
#include "KScanDir.h"
#include "KURI.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

// In standalone mode these are taken as they are: one that was never set gives an empty path, not
// one derived from the root.
QString KovoServerInfo::_defaultRoot;
QString KovoServerInfo::_defaultEtc;
QString KovoServerInfo::_defaultConfd;
QString KovoServerInfo::_defaultSited;
QString KovoServerInfo::_defaultLogs;
QString KovoServerInfo::_defaultTmp;
QString KovoServerInfo::_defaultApps;
QString KovoServerInfo::_defaultDb;
bool KovoServerInfo::_isOxlenStandalone = false;
QString KovoServerInfo::_cloudHostHome;

namespace
{
// The PHP version the suite's own tools run with, and the default when no
// version is configured.
const QString kKovoPhpVersion = QStringLiteral("7.2");
// Stands in when no folder is found under lib/utils.
const QString kDefaultPhpFolder = QStringLiteral("php-7.2.x");

// The stripped value of a directive, or an empty text when no file holds it.
QString strippedValue(KScanDir& reader, const QString& name)
{
    // Starts empty on every call, so a missing directive cannot return an older value, as it can
    // with readText.
    QString value;
    reader.getStringValueTrimmed(name, value);
    return value;
}

// Text settings keep their earlier value when no file holds the directive.
void readText(KScanDir& reader, const QString& name, QString& field)
{
    reader.getStringValueTrimmed(name, field);
}

// The whole text has to be a decimal number: "3306" gives 3306, while "3306x", an empty text and
// an overflowing number give 0. A caller cannot tell these from a written 0.
int strictInt(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

// The same rule for ids. A missing or malformed group id becomes 0, which
// sharedFoldersOutsideGroup takes as "nothing to check".
unsigned int strictUInt(const QString& text)
{
    bool ok = false;
    const unsigned int value = text.toUInt(&ok, 10);
    return ok ? value : 0;
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
} // namespace

KovoServerInfo::KovoServerInfo() : _log(KDebug::STDERR)
{
    // With an empty root the default layout starts at "/", for example "/etc/conf.d", unless an
    // override applies.
    initialize(QString(), QString());
}

KovoServerInfo::KovoServerInfo(const QString& root, const QString& webserverType) : _log(KDebug::STDERR)
{
    initialize(root, webserverType);
}

KovoServerInfo::KovoServerInfo(const QString& root, const QString& webserverType, KDebug::StreamId log) : _log(log)
{
    initialize(root, webserverType);
}

KovoServerInfo::~KovoServerInfo() = default;

// The order counts: the layout comes first because the ini paths are built from it, and the
// directives are read before the settings taken from them.
void KovoServerInfo::initialize(const QString& root, const QString& webserverType)
{
    _root = root;
    _etc = QStringLiteral("%1/etc").arg(_root);
    _confd = QStringLiteral("%1/etc/conf.d").arg(_root);
    _sited = QStringLiteral("%1/etc/sites.d").arg(_root);
    _apps = QStringLiteral("%1/var/apps").arg(_root);
    _logs = QStringLiteral("%1/var/log").arg(_root);
    _db = QStringLiteral("%1/var/db").arg(_root);
    _tmp = QStringLiteral("%1/tmp").arg(_root);

    // The cloud layout wins when standalone mode is on as well. Either one replaces the root
    // passed by the caller and the folders derived from it above.
    if (IsRunningOnAzure()) {
        _root = cloudHostPath(QStringLiteral("data/oxlen"));
        _etc = cloudHostPath(QStringLiteral("data/oxlen/etc"));
        _confd = cloudHostPath(QStringLiteral("data/oxlen/etc/cfg"));
        _sited = cloudHostPath(QStringLiteral("data/oxlen/etc/sites.d"));
        _apps = cloudHostPath(QStringLiteral("data/oxlen/data/apps"));
        _db = cloudHostPath(QStringLiteral("data/oxlen/data/db"));
        _logs = cloudHostPath(QStringLiteral("LogFiles"));
        // Empty when the environment has no TEMP.
        _tmp = qEnvironmentVariable("TEMP");
    } else if (isOxlenStandlone()) {
        _root = _defaultRoot;
        _etc = _defaultEtc;
        _confd = _defaultConfd;
        _sited = _defaultSited;
        _apps = _defaultApps;
        _logs = _defaultLogs;
        _db = _defaultDb;
        _tmp = _defaultTmp;
    }

    // Built from _root, so a separately set default etc folder does not move this file.
    const QString guiIni = (IsRunningOnAzure() || isOxlenStandlone())
                               ? QStringLiteral("%1/etc/ks_ui.ini").arg(_root)
                               : QStringLiteral("%1/gui/config/ks_ui.ini").arg(_root);

    // Directive files: the GUI's, the node agent's and the packaging ini file
    // first (the GUI version may come from these only), then the global directives.
    KScanDir directives(_log);
    directives.addFile(guiIni);
    directives.addFile(QDir::toNativeSeparators(QStringLiteral("%1/nca.ini").arg(_etc)));
    directives.addFile(QDir::toNativeSeparators(QStringLiteral("%1/packaging.ini").arg(_etc)));
    directives.scan();
    readText(directives, QStringLiteral("kovo_gui.version"), _ksVersion);

    directives.addFile(getGlobalDirectivesFile());
    directives.scan();

    _userWebserverPort = KGlobals::toInt(strippedValue(directives, QStringLiteral("kovo.user_webserver_port")).toLocal8Bit(), 10);
    _uiWebserverPort = KGlobals::toInt(strippedValue(directives, QStringLiteral("kovo_gui.defaultPort")).toLocal8Bit(), 10);
    _uiWebserverSecuredPort =
        KGlobals::toInt(strippedValue(directives, QStringLiteral("kovo_gui.securedPort")).toLocal8Bit(), 10);
    readText(directives, QStringLiteral("kovo.user_webserver_ip"), _userWebserverIp);

    // Lower-cased first, so "Production" counts too; any other text, or no directive, gives the
    // unknown profile.
    const QString profile = strippedValue(directives, QStringLiteral("kovo_gui.serverProfile")).toLower();
    if (profile == QLatin1String("production"))
        _installationProfile = PROFILE_PRODUCTION;
    else if (profile == QLatin1String("development"))
        _installationProfile = PROFILE_DEVELOPMENT;
    else
        _installationProfile = PROFILE_UNKNOWN;

    // A type given by the caller wins, and the directive is then not read at all.
    if (!webserverType.isEmpty())
        _webserver = webserverType;
    else
        readText(directives, QStringLiteral("kovo.webserver_type"), _webserver);

    // A reader of its own, so the connection settings come from this file alone and not from a
    // directive of the same name.
    KScanDir database(_log);
    database.addFile(QStringLiteral("%1/etc/kovo_database.ini").arg(_root));
    database.scan();
    readText(database, QStringLiteral("kovo.database.type"), _dbType);
    readText(database, QStringLiteral("kovo.database.name"), _dbName);
    readText(database, QStringLiteral("kovo.database.host_name"), _dbHostName);
    readText(database, QStringLiteral("kovo.database.user"), _dbUsername);
    readText(database, QStringLiteral("kovo.database.password"), _dbPassword);
    // 0 when the port is missing or not a plain number.
    _dbPort = strictInt(strippedValue(database, QStringLiteral("kovo.database.port")));
    // Read again into a fresh value instead of using _dbType, which keeps its earlier text when
    // the directive is missing. The comparison is case-sensitive.
    const QString type = strippedValue(database, QStringLiteral("kovo.database.type"));
    _isSqlite = type == QLatin1String("QSQLITE") || type == QLatin1String("SQLITE");
    readText(database, QStringLiteral("kovo.database.sqlite_journal_mode"), _dbSqliteJournalMode);
    readText(database, QStringLiteral("kovo.database.connect_options"), _dbConnectOptions);

    // The SQL debug settings are directives, not part of the database file.
    _dbDebugModeEnable = directives.getBool(QStringLiteral("kovo.database.debug.enable"), false);
    // Empty entries are dropped: "taskd,,eventd" gives two names, and a missing directive gives an
    // empty list. Blanks next to a comma stay part of the name.
    _dbDebugProcessList = strippedValue(directives, QStringLiteral("kovo.database.debug.processes"))
                              .split(QLatin1Char(','), Qt::SkipEmptyParts);
    readText(directives, QStringLiteral("kovo.database.debug.query_log"), _dbQueryLog);
    readText(directives, QStringLiteral("kovo.database.debug.slow_query_log"), _dbSlowQueryLog);
    _dbSlowQueryTimeout = directives.getInt(QStringLiteral("kovo.database.debug.slow_query_timeout"), 1000);
    readText(directives, QStringLiteral("kovo.database.debug.log_regex"), _dbDebugLogRegex);

    _nodeId = strictInt(strippedValue(directives, QStringLiteral("kovo.node_id")));
    _httpd_uid = strictUInt(strippedValue(directives, QStringLiteral("kovo.httpd_uid")));
    _httpd_gid = strictUInt(strippedValue(directives, QStringLiteral("kovo.httpd_gid")));

    readText(directives, QStringLiteral("kovo.default_php_version"), _defaultPhpVersion);
    // From here on the default version is not empty, which getDefaultPhpDir relies on to name a
    // version's folder.
    if (_defaultPhpVersion.isEmpty())
        _defaultPhpVersion = kKovoPhpVersion;

    QStringList utils;
    KGlobals::glob(KGlobals::toNativePath(QStringLiteral("%1/lib/utils").arg(_root)), utils, QString(),
                   KGlobals::kGlobDirs);
    // With several matches the first one in the list is used.
    _phpFolder = utils.isEmpty() ? kDefaultPhpFolder : utils.first();
}

QString KovoServerInfo::getGlobalDirectivesFile() const
{
    // Needs _root in its final form; initialize calls this only after the layout is settled.
    return QDir::toNativeSeparators(QStringLiteral("%1/etc/KovoGlobalDirectives.ini").arg(_root));
}

namespace
{
// Which program owns which store file. storeDatabases and sqliteDbFile both read this table, so a
// store added here is known to both. A file name may appear once only, since sqliteDbFile stops at
// the first match.
const struct
{
    const char* file;
    const char* program;
} kStores[] = {{"jobqueue.db", "taskd"}, {"monitor.db", "eventd"}, {"calltrace.db", "eventd"}};
} // namespace

// "eventd" gives monitor.db and calltrace.db; a program not in the table gives an empty list.
QStringList KovoServerInfo::storeDatabases(const QString& program)
{
    QStringList files;
    for (const auto& store : kStores)
        if (program == QLatin1String(store.program))
            files << QLatin1String(store.file);
    return files;
}

// A store lies in its program's folder if that folder exists, otherwise directly in dbDir:
// "monitor.db" in "/x/db" becomes "/x/db/eventd/monitor.db" or "/x/db/monitor.db". Nothing is
// created and the file itself need not exist, so the answer changes once the folder appears.
QString KovoServerInfo::sqliteDbFile(const QString& dbDir, const QString& fileName)
{
    for (const auto& store : kStores) {
        if (fileName != QLatin1String(store.file))
            continue;
        const QString folder = dbDir + QLatin1Char('/') + QLatin1String(store.program);
        if (QFileInfo(folder).isDir())
            return folder + QLatin1Char('/') + fileName;
        break;
    }
    return dbDir + QLatin1Char('/') + fileName;
}

// Takes the folder two levels up as the database directory, rebuilds the path with sqliteDbFile
// and compares the texts. "/x/db/eventd/monitor.db" comes back unchanged and goes on to the owner
// test; "/x/db/monitor.db" does not and gives false, as does a relative path.
bool KovoServerInfo::isAnotherUsersStore(const QString& path)
{
    const QFileInfo file(path);
    const QString folder = file.absolutePath();
    // Only the folders sqliteDbFile gives: <dbDir>/<program>/<file>.
    if (sqliteDbFile(QFileInfo(folder).absolutePath(), file.fileName()) != path)
        return false;
    struct stat info;
    // lstat looks at the folder entry itself, so for a symbolic link the link's own owner counts.
    // A folder that cannot be examined is treated as another user's.
    return ::lstat(QFile::encodeName(folder).constData(), &info) != 0 || info.st_uid != ::geteuid();
}

QByteArray KovoServerInfo::readDescriptor(const QString& etcDir, const QString& name)
{
    // cleanPath resolves ".." in the text alone: "/x/etc" leads to "/x/share/descriptors/", even
    // where etc is a symbolic link to another place.
    const QString path = QDir::cleanPath(etcDir + QStringLiteral("/../share/descriptors/") + name);
    QFile file(path);
    // Failure to open is an exception, so an empty result means that the file is empty or that
    // reading failed after opening.
    if (!file.open(QIODevice::ReadOnly))
        throw KException(QStringLiteral("Can't read the parameter descriptor %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

// Gives entries such as "var/log (group 100)", relative to root, for folders whose group differs
// from httpdGid.
QStringList KovoServerInfo::sharedFoldersOutsideGroup(const QString& root, unsigned int httpdGid)
{
    QStringList found;
    // 0 is also what a missing kovo.httpd_gid is read as, so there is no group to compare with.
    if (httpdGid == 0)
        return found;
    for (const char* folder : {"tmp", "tmp/stats", "var/log", "var/calltrace", "var/url_scope"}) {
        const QString relative = QString::fromLatin1(folder);
        struct stat info;
        // stat follows links, so a linked folder is judged by the group of its target. A missing
        // folder is passed over, not reported.
        if (::stat(QFile::encodeName(QDir(root).filePath(relative)).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        if (info.st_gid != gid_t(httpdGid))
            found << QStringLiteral("%1 (group %2)").arg(relative).arg(info.st_gid);
    }
    return found;
}

void KovoServerInfo::warnAboutSharedFolderGroups(const QString& root, unsigned int httpdGid, KDebug::StreamId log)
{
    const QStringList folders = sharedFoldersOutsideGroup(root, httpdGid);
    if (folders.isEmpty())
        return;
    // One warning names all the folders. A single arg call fills every placeholder, including both
    // uses of the group.
    KLOG(log, KDebug::KWARNING)
        << QStringLiteral("Shared folders of %1 not of the web server's group %2 (kovo.httpd_gid): %3. Members of that "
                          "group are refused there, by the daemons' sockets too; give these folders to group %2")
               .arg(root, QString::number(httpdGid), folders.join(QStringLiteral(", ")));
}

// Returns the first problem as a message, or an empty text when there is none. The tests build on
// each other: not a directory, an existing file, readable by this process, and then the
// installation's files, which are given relative to the folder above the ini file's own.
QString KovoServerInfo::daemonIniProblem(const QString& iniPath, const QString& iniName,
                                         const QStringList& installationFiles)
{
    const QString rule = QStringLiteral("a daemon's ini file lies in the etc/ directory of its installation");
    // The access texts of the ini registries come first, so that whoever
    // looks for them finds them; what they leave open follows.
    const QString noFile =
        QStringLiteral("Error to access the %1 file (is not a regular file/directory or it does not exists): ")
            .arg(iniPath);
    const QFileInfo ini(iniPath);
    if (ini.isDir()) {
        const QString inside = QDir(ini.absoluteFilePath()).filePath(iniName);
        // The path is offered as an example only if such a file is really there: "/x/etc" with
        // "taskd.ini" suggests "/x/etc/taskd.ini".
        const QString example = QFileInfo(inside).isFile() ? QStringLiteral(" (%1)").arg(inside) : QString();
        return noFile + QStringLiteral("%1 is a directory, not an ini file: give the path of %2 itself; %3%4")
                            .arg(iniPath, iniName, rule, example);
    }
    if (!ini.isFile())
        return noFile + QStringLiteral("%1 does not exist; %2").arg(iniPath, rule);
    QFile file(ini.absoluteFilePath());
    // Opened only to learn whether this process may read it; the content is not looked at.
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Error to access the %1 file (is not a regular file, does not exists, wrong permissions "
                              "or is not readable): %2")
            .arg(ini.absoluteFilePath(), file.errorString());
    file.close();

    const QDir etc = ini.absoluteDir();
    // Two levels above the file: "/x/etc/taskd.ini" gives the root "/x".
    const QString root = QFileInfo(etc.absolutePath()).absolutePath();
    // An etc/ beside share/ (or holding the global directives) is taken for
    // an installation's, whatever it lacks.
    const bool inEtc = etc.dirName() == QLatin1String("etc") &&
                       (QFileInfo(etc.filePath(QStringLiteral("KovoGlobalDirectives.ini"))).isFile() ||
                        QFileInfo(root + QStringLiteral("/share")).isDir());
    // inEtc only selects the wording; a missing file is a problem either way, and the first one
    // ends the search. With an empty list an ini file passes wherever it lies.
    for (const QString& relative : installationFiles) {
        const QString wanted = QDir::cleanPath(root + QLatin1Char('/') + relative);
        if (QFileInfo(wanted).isFile())
            continue;
        if (!inEtc)
            return QStringLiteral("The ini file %1 is outside an installation's etc/ directory: %2 does not exist; %3")
                .arg(ini.absoluteFilePath(), wanted, rule);
        return QStringLiteral("The installation of %1 is incomplete: %2 does not exist")
            .arg(ini.absoluteFilePath(), wanted);
    }
    return QString();
}

// Logs the layout at debug level. The database user and password are not among the lines.
void KovoServerInfo::print(KDebug::StreamId stream) const
{
    KLOG(stream, KDebug::KDBG1) << "KovoServerInfo:";
    KLOG(stream, KDebug::KDBG1) << "root folder      : " << _root;
    KLOG(stream, KDebug::KDBG1) << "WebServer Type   : " << _webserver;
    KLOG(stream, KDebug::KDBG1) << "etc folder       : " << _etc;
    KLOG(stream, KDebug::KDBG1) << "conf.d folder    : " << _confd;
    KLOG(stream, KDebug::KDBG1) << "sites.d folder   : " << _sited;
    KLOG(stream, KDebug::KDBG1) << "logs folder      : " << _logs;
    KLOG(stream, KDebug::KDBG1) << "database folder  : " << _db;
    KLOG(stream, KDebug::KDBG1) << "tmp folder       : " << _tmp;
    KLOG(stream, KDebug::KDBG1) << "Apache version   : " << _apacheVersion;
    KLOG(stream, KDebug::KDBG1) << "Azure            : " << boolText(IsRunningOnAzure());
    KLOG(stream, KDebug::KDBG1) << "Standalone       : " << boolText(isOxlenStandlone());
}

// --- PHP versions -------------------------------------------------------------------

QString KovoServerInfo::getPHPPackagesDir() const
{
    return QDir::toNativeSeparators(_root + QStringLiteral("/php"));
}

QString KovoServerInfo::getActivePHPDirSymlink() const
{
    return QDir::toNativeSeparators(getPHPPackagesDir() + QStringLiteral("/active"));
}

QString KovoServerInfo::getActivePHPDir() const
{
    // Only a symbolic link counts: a missing "active" or a real directory of that name gives an
    // empty text, which getActivePHPVersion passes on.
    const QFileInfo link(getActivePHPDirSymlink());
    if (!link.isSymLink())
        return QString();
    return QDir::toNativeSeparators(link.symLinkTarget());
}

QString KovoServerInfo::getActivePHPVersion() const
{
    const QString target = getActivePHPDir();
    if (target.isEmpty())
        return QString();
    // The version is the last part of the target, so a link to "/x/php/7.4" gives "7.4".
    return QFileInfo(target).fileName();
}

// An empty version means the active one, looked up through the link on each call. Only its name is
// used, and the result lies under the packages directory wherever the link points.
QString KovoServerInfo::getPHPVersionDir(const QString& version) const
{
    const QString name = version.isEmpty() ? getActivePHPVersion() : version;
    return QDir::toNativeSeparators(QStringLiteral("%1/%2").arg(getPHPPackagesDir(), name));
}

QString KovoServerInfo::getPHPIniPath(const QString& version) const
{
    return QDir::toNativeSeparators(QStringLiteral("%1/etc/php.ini").arg(getPHPVersionDir(version)));
}

QString KovoServerInfo::getPHPConfDir(const QString& version) const
{
    return QDir::toNativeSeparators(QStringLiteral("%1/etc/conf.d").arg(getPHPVersionDir(version)));
}

QString KovoServerInfo::getPHPCli(const QString& version)
{
    return QDir::toNativeSeparators(QStringLiteral("%1/bin/php").arg(getPHPVersionDir(version)));
}

QString KovoServerInfo::getPHPCgi(const QString& /*version*/)
{
    // The same binary for every version: the one shipped with the GUI's web server.
    return QDir::toNativeSeparators(QStringLiteral("%1/gui/lighttpd/sbin/php").arg(_root));
}

QString KovoServerInfo::getKovoPHPCli()
{
    // Fixed to the version of the suite's own tools, whatever the active link or the configured
    // default says.
    return getPHPCli(kKovoPhpVersion);
}

QString KovoServerInfo::getKovoPHPCgi()
{
    return getPHPCgi(kKovoPhpVersion);
}

namespace
{
// A version's directory by path: the named one under the packages directory, or
// the active link's own target.
QString versionDirectory(const KovoServerInfo& info, const QString& version)
{
    // Returns the link's target itself, unlike getPHPVersionDir, which puts the target's name
    // under the packages directory. The library, extension and binary folders follow this path.
    if (version.isEmpty())
        return info.getActivePHPDir();
    return QStringLiteral("%1/%2").arg(info.getPHPPackagesDir(), version);
}
} // namespace

QString KovoServerInfo::getPHPLibsDir(const QString& version) const
{
    return QDir::toNativeSeparators(QStringLiteral("%1/lib").arg(versionDirectory(*this, version)));
}

QString KovoServerInfo::getPHPExtensionsDir(const QString& version) const
{
    return QDir::toNativeSeparators(QStringLiteral("%1/ext").arg(getPHPLibsDir(version)));
}

QString KovoServerInfo::getPHPBinDir(const QString& version) const
{
    return QDir::toNativeSeparators(QStringLiteral("%1/bin").arg(versionDirectory(*this, version)));
}

// Follows the configured default version; the active link plays no part.
QString KovoServerInfo::getDefaultPhpDir()
{
    return QDir::toNativeSeparators(QStringLiteral("%1/%2").arg(getPHPPackagesDir(), _defaultPhpVersion));
}

QString KovoServerInfo::getDefaultPhpCli()
{
    return QDir::toNativeSeparators(QStringLiteral("%1/bin/php").arg(getDefaultPhpDir()));
}

QString KovoServerInfo::getDefaultPhpCgi()
{
    return QDir::toNativeSeparators(QStringLiteral("%1/bin/php-cgi").arg(getDefaultPhpDir()));
}

QString KovoServerInfo::getKovoPhpIni()
{
    // Lies in the suite's own etc folder and not in that of a PHP version, where getPHPIniPath
    // looks.
    return QDir::toNativeSeparators(QStringLiteral("%1/php.ini").arg(_etc));
}

QStringList KovoServerInfo::getPHPVersionsDirectories()
{
    QStringList result;
    const QString packages = getPHPPackagesDir();
    // NoSymLinks already leaves out the usual "active" link; the name test below covers a real
    // directory called that, so it is not listed as a version.
    const QStringList entries =
        QDir(packages).entryList(QDir::Dirs | QDir::NoSymLinks | QDir::Readable | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        if (entry == QLatin1String("active"))
            continue;
        result << QDir::toNativeSeparators(packages + QLatin1Char('/') + entry);
    }
    return result;
}

QStringList KovoServerInfo::getAvailablePHPVersions()
{
    QStringList result;
    for (const QString& dir : getPHPVersionsDirectories())
        result << QFileInfo(dir).fileName();
    return result;
}

// --- Component ini files and the monitor socket ---------------------------------------

namespace
{
// A value outside the enumeration gives an empty name. Leaving out a default case lets the
// compiler warn about a new type that is not handled here.
QString iniFileName(KovoServerInfo::INI_TYPE type)
{
    switch (type) {
    case KovoServerInfo::INI_MONITOR:
        return QStringLiteral("monitor.ini");
    case KovoServerInfo::INI_STATISTICS:
        return QStringLiteral("statistics.ini");
    case KovoServerInfo::INI_CALLTRACE:
        return QStringLiteral("calltrace.ini");
    case KovoServerInfo::INI_PAGECACHE:
        return QStringLiteral("pagecache.ini");
    case KovoServerInfo::INI_DATACACHE:
        return QStringLiteral("datacache.ini");
    }
    return QString();
}
} // namespace

QString KovoServerInfo::getIniForDaemon(INI_TYPE type)
{
    // Daemons and extensions use the same file name in different folders: monitor.ini lies in _etc
    // for the daemon and in _confd for the extension.
    return QStringLiteral("%1%2%3").arg(_etc, QString(QDir::separator()), iniFileName(type));
}

QString KovoServerInfo::getIniForExtension(INI_TYPE type)
{
    return QStringLiteral("%1/%2").arg(_confd, iniFileName(type));
}

// A parameter that parses as a URI is returned unchanged; the parsed parts are not used. Anything
// else is a name suffix: "main" with "/x/tmp" gives "/x/tmp/monitor_main".
QString KovoServerInfo::getMonitorNetworkPath(const QString& networkParam, const QString& dir, KDebug::StreamId log)
{
    KURI uri;
    if (uri.parse(networkParam, log))
        return networkParam;
    KLOG(log, KDebug::KDBG1) << "KovoServerInfo::getMonitorNetworkPath:: Monitor network parameter does not "
                                          "match any known URI. Defaulting to Named pipe/Unix domain socket";
    return QStringLiteral("%1/monitor_%2").arg(dir, networkParam);
}

// --- Process-wide layout overrides ----------------------------------------------------

bool KovoServerInfo::IsRunningOnAzure()
{
    // The cloud host is a Windows platform: on Linux only a forced home makes one.
    return !_cloudHostHome.isEmpty();
}

// An empty home switches the cloud layout off again for objects built afterwards.
void KovoServerInfo::setCloudHostHome(const QString& home)
{
    _cloudHostHome = home;
}

QString KovoServerInfo::cloudHostPath(const QString& relative)
{
    // Without a forced home the path takes the Windows form: "data/oxlen" becomes
    // "D:\home\data\oxlen". The copy is needed because replace changes the string it is called on.
    if (_cloudHostHome.isEmpty())
        return QStringLiteral("D:\\home\\") + QString(relative).replace(QLatin1Char('/'), QLatin1Char('\\'));
    return _cloudHostHome + QLatin1Char('/') + relative;
}

bool KovoServerInfo::isOxlenStandlone()
{
    return _isOxlenStandalone;
}

// Only switches the mode; the folders come from the setDefault functions, which have to be called
// before an object is built too.
void KovoServerInfo::setOxlenStandlone(bool standalone)
{
    _isOxlenStandalone = standalone;
}

// In standalone mode this root also locates the global directives, the database ini file and the
// PHP packages, which do not follow the default etc folder.
void KovoServerInfo::setDefaultRoot(const QString& path)
{
    _defaultRoot = path;
}

// Decides where nca.ini, packaging.ini, the suite's php.ini and the daemons' ini files are looked
// for.
void KovoServerInfo::setDefaultEtc(const QString& path)
{
    _defaultEtc = path;
}

// Decides where getIniForExtension looks.
void KovoServerInfo::setDefaultConfd(const QString& path)
{
    _defaultConfd = path;
}

// This default and the four below only fill the folder they name; no ini path in this code is
// built from them.
void KovoServerInfo::setDefaultSited(const QString& path)
{
    _defaultSited = path;
}

void KovoServerInfo::setDefaultApps(const QString& path)
{
    _defaultApps = path;
}

void KovoServerInfo::setDefaultLogs(const QString& path)
{
    _defaultLogs = path;
}

void KovoServerInfo::setDefaultTmp(const QString& path)
{
    _defaultTmp = path;
}

void KovoServerInfo::setDefaultDb(const QString& path)
{
    _defaultDb = path;
}
