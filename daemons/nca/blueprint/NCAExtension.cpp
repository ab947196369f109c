#include "NCAExtension.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KScanDir.h"
#include "KovoServerInfo.h"
#include "NCAConfig.h"
#include "NCADirectives.h"
#include "NCALog.h"
#include "NCANetwork.h"

#include <QtCore/QDir>
#include <QtSql/QSqlRecord>

#include <atomic>
#include <mutex>

QMap<QString, QString> NCAExtension::s_kovoExtensions;
QMap<QString, QString> NCAExtension::s_kovoExtensionsDllNames;
QMap<QString, int> NCAExtension::s_extensionToDaemon;

namespace {

// Set after the component tables are whole; readers that must not fill them
// (getKovoExtensionsIniFiles) look at this instead of at a half-filled map.
std::atomic<bool> g_componentsFilled{false};
std::once_flag g_componentsOnce;
std::once_flag g_daemonsOnce;

// The Java bridge daemon has no channel of its own in NCANetwork.
const int JAVA_BRIDGE_DAEMON = 4;

QString unquoted(const QString& text)
{
    QString s = text.trimmed();
    if (s.endsWith(QLatin1Char('"')))
        s.chop(1);
    if (s.startsWith(QLatin1Char('"')))
        s.remove(0, 1);
    return s;
}

} // namespace

bool NCAExtension::isGlobal(const QString& name)
{
    return name == QLatin1String("Unclassified");
}

bool NCAExtension::isXDebug(const QString& name)
{
    return name == QLatin1String("xdebug");
}

bool NCAExtension::isStatistics(const QString& name)
{
    return name == QLatin1String("Kovo Statistics");
}

bool NCAExtension::isOxlen(const QString& name)
{
    return name == QLatin1String("Kovo Server Oxlen");
}

bool NCAExtension::compareStrings(const QString& a, const QString& b)
{
    return unquoted(a) == unquoted(b);
}

void NCAExtension::doPopulateKovoExtensionsMap()
{
    std::call_once(g_componentsOnce, [] {
        if (s_kovoExtensions.isEmpty()) {
            static const char* const rows[][2] = {
                {"Kovo Cluster Utils", "kovo_cluster_utils.ini"},
                {"Kovo Data Cache", "datacache.ini"},
                {"Kovo Page Cache", "pagecache.ini"},
                {"Kovo Zazo Zodirev", "calltrace.ini"},
                {"Kovo Debugger", "debugger.ini"},
                {"Kovo Deployment", "deployment.ini"},
                {"Kovo Extension Manager", "kovo_extension_manager.ini"},
                {"Kovo Lockload", "loader.ini"},
                {"Kovo Java Bridge", "jbridge.ini"},
                {"Kovo Job Queue", "jobqueue.ini"},
                {"Kovo Monitor", "monitor.ini"},
                {"Kovo Monitor UI", "monitor_ui.ini"},
                {"Kovo Bytefast", "bytefast.ini"},
                {"Kovo Session Clustering", "sc.ini"},
                {"Kovo Utils", "utils.ini"},
                {"Kovo Download Server", "dserver.ini"},
                {"Kovo Statistics", "statistics.ini"},
                {"Kovo Server Oxlen", "statistics.ini"},
                {"Kovo URL Scope", "url_scope.ini"},
                {"Kovo OPcache", "opcache.ini"},
            };
            for (const auto& row : rows)
                s_kovoExtensions.insert(QString::fromLatin1(row[0]), QString::fromLatin1(row[1]));
        }
        if (s_kovoExtensionsDllNames.isEmpty()) {
            static const char* const rows[][2] = {
                {"Kovo Lockload", "KovoLoader.so"},
                {"Kovo Data Cache", "KovoDataCache.so"},
                {"Kovo Page Cache", "KovoPageCache.so"},
                {"Kovo Zazo Zodirev", "Calltrace.so"},
                {"Kovo Debugger", "KovoDebugger.so"},
                {"Kovo Extension Manager", "lib/KovoExtensionManager.so"},
                {"Kovo Java Bridge", "KovoJbridge.so"},
                {"Kovo Job Queue", "jobqueue.so"},
                {"Kovo Monitor", "KovoMonitor.so"},
                {"Kovo Monitor UI", "lib/monitor_ui/%1/KovoMonitorUI.so"},
                {"Kovo Bytefast", "KovoBytefast.so"},
                {"Kovo Session Clustering", "sesscluster.so"},
                {"Kovo Utils", "KovoUtils.so"},
                {"Kovo Server Oxlen", "Statmod.so"},
                {"Kovo OPcache", "opcache.so"},
            };
            for (const auto& row : rows)
                s_kovoExtensionsDllNames.insert(QString::fromLatin1(row[0]), QString::fromLatin1(row[1]));
        }
        g_componentsFilled.store(true, std::memory_order_release);
    });
}

void NCAExtension::doPopulateKovoExtensionToDaemonMap()
{
    std::call_once(g_daemonsOnce, [] {
        if (!s_extensionToDaemon.isEmpty())
            return;
        s_extensionToDaemon.insert(QStringLiteral("Kovo Zazo Zodirev"), NCANetwork::EVENTD);
        s_extensionToDaemon.insert(QStringLiteral("Kovo Deployment"), NCANetwork::APD);
        s_extensionToDaemon.insert(QStringLiteral("Kovo Java Bridge"), JAVA_BRIDGE_DAEMON);
        s_extensionToDaemon.insert(QStringLiteral("Kovo Job Queue"), NCANetwork::TASKD);
        s_extensionToDaemon.insert(QStringLiteral("Kovo Monitor"), NCANetwork::EVENTD);
        s_extensionToDaemon.insert(QStringLiteral("Kovo Monitor UI"), NCANetwork::EVENTD);
        s_extensionToDaemon.insert(QStringLiteral("Kovo Session Clustering"), NCANetwork::SESSD);
        s_extensionToDaemon.insert(QStringLiteral("Kovo Statistics"), NCANetwork::APD);
        s_extensionToDaemon.insert(QStringLiteral("Kovo URL Scope"), NCANetwork::APD);
    });
}

const QMap<QString, QString>& NCAExtension::kovoExtensions()
{
    doPopulateKovoExtensionsMap();
    return s_kovoExtensions;
}

const QMap<QString, QString>& NCAExtension::kovoExtensionsDllNames()
{
    doPopulateKovoExtensionsMap();
    return s_kovoExtensionsDllNames;
}

const QMap<QString, int>& NCAExtension::extensionToDaemon()
{
    doPopulateKovoExtensionToDaemonMap();
    return s_extensionToDaemon;
}

bool NCAExtension::isKovoComponent(const QString& name)
{
    return kovoExtensions().contains(name);
}

QString NCAExtension::getIniForKovoComponent(const QString& name)
{
    return kovoExtensions().value(name, QStringLiteral(""));
}

QString NCAExtension::sharedLibraryName(const QString& name)
{
    return kovoExtensionsDllNames().value(name, QStringLiteral("unknown.so"));
}

int NCAExtension::getRelatedDaemon(const QString& name)
{
    return extensionToDaemon().value(name, -1);
}

QSet<QString> NCAExtension::getKovoExtensionsIniFiles()
{
    QSet<QString> files;
    if (g_componentsFilled.load(std::memory_order_acquire)) {
        for (const QString& ini : s_kovoExtensions)
            files.insert(ini);
    }
    files << QStringLiteral("oxlen.ini") << QStringLiteral("KovoGlobalDirectives.ini")
          << QStringLiteral("kovo_extension_manager.ini") << QStringLiteral("ks_ui.ini")
          << QStringLiteral("kovo_libraries.ini") << QStringLiteral("java_bridge_server.ini");
    return files;
}

// --- The record ---------------------------------------------------------------------------

namespace {

const int RETRIES = 10;

const char* const PHP_TABLE = "NCA_PHP_EXTENSIONS";
const char* const KOVO_TABLE = "NCA_KOVO_EXTENSIONS";

QString columnText(const QSqlRecord& row, const char* column)
{
    const int index = row.indexOf(QLatin1String(column));
    if (index < 0 || row.isNull(index))
        return QString();
    return row.value(index).toString();
}

QVariant textOrNull(const QString& text)
{
    return text.isNull() ? QVariant(QVariant::String) : QVariant(text);
}

QString textOrEmpty(const QString& text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

void runQuery(KSafeSqlQuery& query)
{
    query.execWithRetries(NCA_LOG, RETRIES);
}

// Rows of one statement appended as records of the type; "Unclassified"
// (the owner of global directives) is no extension of its own and left out
// when skipGlobal.
void appendRows(const KDbConnectionPtr& conn, const QString& statement, const QString& versionKey,
                const QString& phpVersion, NCAExtension::EXTENSION_TYPE type, bool skipGlobal,
                QList<NCAExtension>& out)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(statement);
    if (!versionKey.isEmpty())
        query.bindValue(versionKey, textOrEmpty(phpVersion));
    runQuery(query);
    while (query.next()) {
        NCAExtension record(query.record(), type);
        if (skipGlobal && NCAExtension::isGlobal(record.name))
            continue;
        out << record;
    }
}

QStringList installedNames(const KDbConnectionPtr& conn, const char* table, const QString& phpVersion)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("SELECT DISTINCT(NAME) from %1 WHERE IS_INSTALLED=1 AND PHP_VERSION=:PHP_VERSION")
                      .arg(QLatin1String(table)));
    query.bindValue(QStringLiteral(":PHP_VERSION"), textOrEmpty(phpVersion));
    runQuery(query);
    QStringList names;
    while (query.next())
        names << query.value(0).toString();
    return names;
}

void execBound(const KDbConnectionPtr& conn, const QString& statement, const QString& key, const QString& value)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(statement);
    if (!key.isEmpty())
        query.bindValue(key, value);
    runQuery(query);
}

// Sets one directive of one ini file and writes the file back; a directive
// the file lacks stays absent.
void switchDirective(const QString& iniFile, const QString& directive, bool enable)
{
    KScanDir scanDir(NCA_LOG);
    scanDir.addFile(iniFile);
    scanDir.scan();
    scanDir.setStringValue(directive, enable ? QStringLiteral("1") : QStringLiteral("0"));
    scanDir.flush();
}

QString activePhpDir(const QString& installDir)
{
    return KovoServerInfo(installDir, QString()).getActivePHPDir();
}

} // namespace

NCAExtension::NCAExtension(EXTENSION_TYPE type)
    : type(type)
{
    static const char* const rows[][2] = {
        {"Kovo Zazo Zodirev", "kovo_calltrace.enable"},
        {"Kovo Monitor", "kovo_monitor.enable"},
        {"Kovo Data Cache", "kovo_datacache.enable"},
        {"Kovo Page Cache", "kovo_pagecache.enable"},
        {"Kovo Job Queue", "kovo_jobqueue.enable"},
        {"Kovo Bytefast", "kovo_bytefast.enable"},
        {"Kovo Session Clustering", "kovo_sc.enable"},
        {"Kovo Lockload", "kovo_loader.enable"},
    };
    for (const auto& row : rows)
        enableDirectives.insert(QString::fromLatin1(row[0]), QString::fromLatin1(row[1]));
}

NCAExtension::NCAExtension(const QSqlRecord& row, EXTENSION_TYPE type)
    : name(columnText(row, "NAME"))
    , version(columnText(row, "EXT_VERSION"))
    , installed(row.value(QStringLiteral("IS_INSTALLED")).toInt())
    , loaded(row.value(QStringLiteral("IS_LOADED")).toInt())
    , iniFile(textOrEmpty(columnText(row, "INI_FILE")))
    , phpVersion(columnText(row, "PHP_VERSION"))
    , id(row.value(QStringLiteral("ID")).toLongLong())
    , type(type)
{
}

NCAExtension::~NCAExtension() = default;

void NCAExtension::update(KDbConnectionPtr conn)
{
    const bool kovo = type == EXTENSION_KOVO || type == EXTENSION_KOVO_COMPONENT;
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("replace into %1 (ID, NAME, EXT_VERSION, IS_INSTALLED, IS_LOADED, INI_FILE, PHP_VERSION) "
                                 "VALUES (:ID, :NAME, :EXT_VERSION, :IS_INSTALLED, :IS_LOADED, :INI_FILE, :PHP_VERSION)")
                      .arg(QLatin1String(kovo ? KOVO_TABLE : PHP_TABLE)));
    query.bindValue(QStringLiteral(":ID"), id < 1 ? QVariant(QVariant::LongLong) : QVariant(id));
    query.bindValue(QStringLiteral(":NAME"), textOrEmpty(name));
    query.bindValue(QStringLiteral(":EXT_VERSION"), textOrNull(version));
    query.bindValue(QStringLiteral(":IS_INSTALLED"), int(installed));
    query.bindValue(QStringLiteral(":IS_LOADED"), int(loaded));
    query.bindValue(QStringLiteral(":INI_FILE"), textOrNull(iniFile));
    query.bindValue(QStringLiteral(":PHP_VERSION"), textOrEmpty(phpVersion));
    runQuery(query);

    if (!isStatistics(name))
        return;
    // The blueprint's switch of the component follows the record, so that the
    // next check does not report the component's new state as drift.
    NCADirectives directive = NCADirectives::loadDirective(conn, QStringLiteral("kovo_statistics.enable"),
                                                           NCADirectives::DIRECTIVE_KOVO_EXTENSION,
                                                           QStringLiteral(""), QStringLiteral(""));
    if (directive.name.isEmpty())
        return;
    directive.diskValue = loaded != 0 ? QStringLiteral("1") : QStringLiteral("0");
    directive.update(conn);
}

QList<NCAExtension> NCAExtension::loadByPHP(KDbConnectionPtr conn, const QString& phpVersion)
{
    QList<NCAExtension> list;
    const QString key = QStringLiteral(":PHP_VERSION");
    appendRows(conn, QStringLiteral("select * from NCA_PHP_EXTENSIONS where PHP_VERSION = :PHP_VERSION"), key,
               phpVersion, EXTENSION_PHP, true, list);
    appendRows(conn, QStringLiteral("select * from NCA_KOVO_EXTENSIONS where PHP_VERSION = :PHP_VERSION"), key,
               phpVersion, EXTENSION_KOVO, true, list);
    return list;
}

QList<NCAExtension> NCAExtension::loadAll(KDbConnectionPtr conn, const QString& phpVersion)
{
    QList<NCAExtension> list;
    const bool byVersion = !phpVersion.isEmpty();
    const QString where = byVersion ? QStringLiteral(" where PHP_VERSION = :PHP_VERSION") : QString();
    const QString key = byVersion ? QStringLiteral(":PHP_VERSION") : QString();
    appendRows(conn, QStringLiteral("select * from NCA_PHP_EXTENSIONS") + where, key, phpVersion, EXTENSION_PHP,
               true, list);
    appendRows(conn, QStringLiteral("select * from NCA_KOVO_EXTENSIONS") + where, key, phpVersion, EXTENSION_KOVO,
               true, list);
    return list;
}

QMap<QString, NCAExtension> NCAExtension::loadAllAsMap(KDbConnectionPtr conn, const QString& phpVersion)
{
    QList<NCAExtension> list;
    const QString key = QStringLiteral(":VERSION");
    appendRows(conn, QStringLiteral("select * from NCA_PHP_EXTENSIONS WHERE PHP_VERSION = :VERSION"), key, phpVersion,
               EXTENSION_PHP, true, list);
    appendRows(conn, QStringLiteral("select * from NCA_KOVO_EXTENSIONS WHERE PHP_VERSION = :VERSION"), key,
               phpVersion, EXTENSION_KOVO, true, list);
    QMap<QString, NCAExtension> map;
    for (const NCAExtension& record : qAsConst(list)) {
        if (!map.contains(record.name))
            map.insert(record.name, record);
    }
    return map;
}

NCAExtension NCAExtension::loadByName(KDbConnectionPtr conn, const QString& name, const QString& phpVersion)
{
    const struct
    {
        const char* table;
        EXTENSION_TYPE type;
    } tables[] = {{PHP_TABLE, EXTENSION_PHP}, {KOVO_TABLE, EXTENSION_KOVO}};
    for (const auto& table : tables) {
        KSafeSqlQuery query(conn->getDatabase(), true);
        query.prepare(QStringLiteral("select * from %1 where NAME=:NAME AND PHP_VERSION = :PHP_VERSION")
                          .arg(QLatin1String(table.table)));
        query.bindValue(QStringLiteral(":NAME"), textOrEmpty(name));
        query.bindValue(QStringLiteral(":PHP_VERSION"), textOrEmpty(phpVersion));
        runQuery(query);
        if (query.next())
            return NCAExtension(query.record(), table.type);
    }
    return NCAExtension(EXTENSION_UNSET);
}

QStringList NCAExtension::getInstalledExtensions(KDbConnectionPtr conn, const QString& phpVersion)
{
    return installedNames(conn, PHP_TABLE, phpVersion) + installedNames(conn, KOVO_TABLE, phpVersion);
}

bool NCAExtension::isLoaded(const QString& name, KDbConnectionPtr conn, const QString& phpVersion)
{
    try {
        const NCAExtension record = loadByName(conn, name, phpVersion);
        return !record.name.isEmpty() && record.loaded != 0;
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "NCATask::isExtensionLoaded(" << name << ") : error:" << e.what();
    }
    return false;
}

void NCAExtension::deleteAll(KDbConnectionPtr conn, const QString& phpVersion)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting all extensions info from the database...";
    if (phpVersion.isEmpty()) {
        execBound(conn, QStringLiteral("delete from NCA_PHP_EXTENSIONS"), QString(), QString());
        execBound(conn, QStringLiteral("delete from NCA_KOVO_EXTENSIONS; "), QString(), QString());
    } else {
        const QString key = QStringLiteral(":PHP_VERSION");
        execBound(conn, QStringLiteral("delete from NCA_PHP_EXTENSIONS WHERE PHP_VERSION=:PHP_VERSION"), key, phpVersion);
        execBound(conn, QStringLiteral("delete from NCA_KOVO_EXTENSIONS WHERE PHP_VERSION=:PHP_VERSION; "), key,
                  phpVersion);
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting all extensions info from the database... done ";
}

void NCAExtension::deleteByName(KDbConnectionPtr conn, const QString& name)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting extension:" << name;
    const QString key = QStringLiteral(":NAME");
    execBound(conn, QStringLiteral("delete from NCA_PHP_EXTENSIONS where NAME = :NAME"), key, textOrEmpty(name));
    execBound(conn, QStringLiteral("delete from NCA_KOVO_EXTENSIONS where NAME = :NAME"), key, textOrEmpty(name));
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting extension:" << name << "... done";
}

QString NCAExtension::getExtBinary() const
{
    if (!binary.isEmpty())
        return binary;
    static const char* const rows[][2] = {
        {"calltrace", "Calltrace.so"}, {"datacache", "KovoDataCache.so"}, {"debugger", "KovoDebugger.so"},
        {"jbridge", "KovoJbridge.so"}, {"jobqueue", "jobqueue.so"},       {"monitor", "KovoMonitor.so"},
        {"monitor_ui", "KovoMonitorUI.so"}, {"opcache", "opcache.so"},    {"pagecache", "KovoPageCache.so"},
        {"sc", "sesscluster.so"},       {"statistics", "Statmod.so"},     {"utils", "KovoUtils.so"},
    };
    for (const auto& row : rows) {
        if (extensionId == QLatin1String(row[0]))
            return QString::fromLatin1(row[1]);
    }
    return QStringLiteral("NoSuchBinary.so");
}

QStringList NCAExtension::getDirectiveKey() const
{
    if (isXDebug(name))
        return {QStringLiteral("kovo_extension")};
    if (!isKovoComponent(name))
        return {QStringLiteral("extension")};
    // The Oxlen component is loaded by the statistics component's line.
    QStringList keys{QStringLiteral("kovo_extension_manager.extension.%1")
                         .arg(isOxlen(name) ? QStringLiteral("statistics") : extensionId)};
    const auto enable = enableDirectives.constFind(name);
    if (enable != enableDirectives.constEnd())
        keys << enable.value();
    return keys;
}

QString NCAExtension::getDirectiveValue(const QString& /*installDir*/) const
{
    if (isKovoComponent(name) && !isStatistics(name))
        return getExtBinary();
    return QStringLiteral("%1.so").arg(extensionId);
}

QString NCAExtension::locateIniFileForExtension(const NCAConfig& config, const QString& name)
{
    const QString activeIni = config.getPhpIni(QString());
    KScanDir scanDir(NCA_LOG);
    scanDir.addDirectories(config._scanDirs);
    scanDir.addFile(activeIni);
    scanDir.scan();
    const QString binaryName = name + QStringLiteral(".so");
    const KScanDir::Map_t& files = scanDir.directives();
    for (auto file = files.cbegin(); file != files.cend(); ++file) {
        for (auto entry = file.value().cbegin(); entry != file.value().cend(); ++entry) {
            if (KScanDir::compareStrings(entry->second.value, binaryName))
                return file.key();
        }
    }
    return activeIni;
}

QString NCAExtension::getStatisticsIniFile(const QString& installDir)
{
    return QStringLiteral("%1/etc/conf.d/statistics.ini").arg(activePhpDir(installDir));
}

QString NCAExtension::getOxlenIniFile(const QString& installDir)
{
    return QStringLiteral("%1/etc/conf.d/oxlen.ini").arg(activePhpDir(installDir));
}

void NCAExtension::enableKovoStatistics(bool enable, const QString& installDir)
{
    switchDirective(getStatisticsIniFile(installDir), QStringLiteral("kovo_statistics.enable"), enable);
    KLOG(NCA_LOG, KDebug::KDBG1) << (enable ? "Enabled 'Kovo Statistics'" : "Disabled 'Kovo Statistics'");
}

void NCAExtension::enableOxlen(bool enable, const QString& installDir)
{
    switchDirective(getOxlenIniFile(installDir), QStringLiteral("oxlen.enable"), enable);
    KLOG(NCA_LOG, KDebug::KDBG1) << (enable ? "Enabled 'Kovo Server Oxlen'" : "Disabled 'Kovo Server Oxlen'");
}

bool NCAExtension::isStatisticsEnabled(const QString& installDir)
{
    KScanDir scanDir(NCA_LOG);
    scanDir.addFile(getStatisticsIniFile(installDir));
    scanDir.scan();
    QString value;
    if (!scanDir.getStringValue(QStringLiteral("kovo_statistics.enable"), value))
        return false;
    value = value.trimmed().toLower();
    return value == QLatin1String("1") || value == QLatin1String("on");
}
