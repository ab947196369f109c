/*
 * Answers questions about component names from three static maps: name to ini file, name to binary
 * and name to serving daemon. The accessors first run a once-only fill and then return a reference
 * to the shared map, and the other lookups go through them. The ini and binary maps are filled
 * together, the daemon map on its own. getKovoExtensionsIniFiles() differs: it checks a flag and
 * starts no fill, so its result depends on what ran before it. Nothing here changes a map once its
 * fill is done, which lets several threads read it without a lock.
 */
#include "NCAExtension.h"

#include "NCANetwork.h"

#include <atomic>
#include <mutex>

QMap<QString, QString> NCAExtension::s_kovoExtensions;
QMap<QString, QString> NCAExtension::s_kovoExtensionsDllNames;
QMap<QString, int> NCAExtension::s_extensionToDaemon;

namespace {

// Set after the component tables are whole; readers that must not fill them
// (getKovoExtensionsIniFiles) look at this instead of at a half-filled map.
std::atomic<bool> g_componentsFilled{false};
// Two flags, because the fills are independent: asking for a daemon leaves the component maps
// empty and g_componentsFilled false.
std::once_flag g_componentsOnce;
std::once_flag g_daemonsOnce;

// The Java bridge daemon has no channel of its own in NCANetwork.
const int JAVA_BRIDGE_DAEMON = 4;

// Each end is tested separately, so an unbalanced quote goes too: "abc without its closing quote
// becomes abc, and ""abc"" loses one pair only. A text that is a single quote is emptied by the
// first test, and the second then finds nothing. Trimming comes before the quotes go, so spaces
// inside them stay.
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

// Case counts: "1" in quotes equals a bare 1 with spaces around it, but On differs from on.
bool NCAExtension::compareStrings(const QString& a, const QString& b)
{
    return unquoted(a) == unquoted(b);
}

void NCAExtension::doPopulateKovoExtensionsMap()
{
    // A second thread arriving during the fill waits here until it is finished. The lambda must
    // use the maps directly: calling kovoExtensions() inside it would enter the same call_once
    // again and deadlock.
    std::call_once(g_componentsOnce, [] {
        if (s_kovoExtensions.isEmpty()) {
            // Two components share statistics.ini, so these 20 names give 19 different files, and
            // an ini file name does not identify one component.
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
            // Not every component has a row: Kovo Deployment, for one, passes isKovoComponent()
            // but gets "unknown.so" from sharedLibraryName(). The %1 in the Monitor UI path is
            // returned unfilled, so the caller has to put the value in.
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
        // Stored last, after both maps. The release pairs with the acquire in
        // getKovoExtensionsIniFiles(), so a thread that sees true also sees the complete maps.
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
    // value() hands back the default without inserting it, so an unknown name leaves the shared
    // map unchanged.
    return kovoExtensions().value(name, QStringLiteral(""));
}

QString NCAExtension::sharedLibraryName(const QString& name)
{
    return kovoExtensionsDllNames().value(name, QStringLiteral("unknown.so"));
}

// -1 covers two cases, an unknown name and a component without a daemon such as Kovo Debugger;
// isKovoComponent() tells them apart.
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
    // The set absorbs repeats: kovo_extension_manager.ini is also in the component map, so the
    // result has 6 names before the fill and 19 + 5 = 24 after it.
    files << QStringLiteral("oxlen.ini") << QStringLiteral("KovoGlobalDirectives.ini")
          << QStringLiteral("kovo_extension_manager.ini") << QStringLiteral("ks_ui.ini")
          << QStringLiteral("kovo_libraries.ini") << QStringLiteral("java_bridge_server.ini");
    return files;
}
