#include "NCADirectives.h"

#include "KException.h"
#include "KScanDir.h"
#include "KovoServerInfo.h"
#include "NCACommonDirectives.h"
#include "NCAConfig.h"
#include "NCADirectiveDetails.h"
#include "NCAExtension.h"
#include "NCAExtensionsData.h"
#include "NCALog.h"
#include "NCAMemoryDirectives.h"
#include "NCAPHPExtensionsData.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <map>

namespace {

typedef std::multimap<QString, NCADirectives> Rows_t;

// Directives that never become blueprint rows: those the filter lists keep on
// the node, the extension loading lines (the extension tables own them) and
// passwords, which would otherwise sit in clear in a table every node and the
// GUI read, and in every message that reports their drift.
bool isSeeded(const QString& name)
{
    if (name == QLatin1String("extension") || name == QLatin1String("kovo_extension"))
        return false;
    if (NCADirectives::isSecret(name))
        return false;
    return !NCACommonDirectives::ignoreDirective(name) || NCACommonDirectives::exceptDirective(name);
}

// The paths of `files` not in `known` (both compared as exact strings),
// `files` taken in sorted order.
QStringList withoutKnown(QStringList files, const QStringList& known)
{
    files.sort(Qt::CaseSensitive);
    QStringList result;
    for (const QString& file : qAsConst(files)) {
        if (!std::binary_search(known.cbegin(), known.cend(), file))
            result << file;
    }
    return result;
}

NCADirectives fileRow(const QString& name, const KScanDirDirectiveValue& occurrence, const QString& iniFile,
                      const QString& phpVersion)
{
    NCADirectives row;
    row.name = name;
    row.diskValue = occurrence.value;
    row.iniFile = iniFile;
    row.iniSection = occurrence.section;
    row.phpVersion = phpVersion;
    return row;
}

} // namespace

void NCADirectives::initializeDbContent(KDbConnectionPtr conn, const NCAConfig& config,
                                        const QMap<QString, NCADirectiveDetails>& details, bool update,
                                        const QString& phpVersion)
{
    KovoServerInfo info(config._installDir, QString());

    KScanDir productScanner(NCA_LOG);
    productScanner.addIgnoreFilename(QStringLiteral("java_bridge_server.ini"));
    productScanner.addDirectories({info.getEtc(), info.getConfd(),
                                   QDir::toNativeSeparators(QStringLiteral("%1/gui/config").arg(info.getRoot()))});
    // The PHP versions' php.ini files are read by the PHP scanner only.
    for (const QString& file : QStringList(productScanner.getIniFiles())) {
        if (QFileInfo(file).fileName() == QLatin1String("php.ini"))
            productScanner.removeFile(file);
    }

    KScanDir phpScanner(NCA_LOG);
    for (const QString& name : NCAExtension::getKovoExtensionsIniFiles())
        phpScanner.addIgnoreFilename(name);
    phpScanner.addDirectories(config._scanDirs);
    phpScanner.addFile(NCAConfig::resolvePhpIniPath(config._installDir, phpVersion));

    if (update) {
        QStringList phpFilesInDb;
        QStringList otherFilesInDb;
        getIniFilesFromDB(conn, phpFilesInDb, otherFilesInDb);
        const QStringList newPhpFiles = withoutKnown(phpScanner.getIniFiles(), phpFilesInDb);
        const QStringList newProductFiles = withoutKnown(productScanner.getIniFiles(), otherFilesInDb);
        phpScanner.clear();
        phpScanner.addFiles(newPhpFiles);
        productScanner.clear();
        productScanner.addFiles(newProductFiles);
        KLOG(NCA_LOG, KDebug::KDBG1)
            << "The following PHP INI files exists on the disk, but has no directives in the database:" << newPhpFiles;
        KLOG(NCA_LOG, KDebug::KDBG1)
            << "The following Kovo INI files exists on the disk, but has no directives in the database:"
            << newProductFiles;
    }

    phpScanner.scan();
    productScanner.scan();

    KScanDir daemonScanner(KDebug::STDERR);
    daemonScanner.addFiles(getDaemonIniFiles(config._installDir));
    if (update)
        daemonScanner.clear();
    daemonScanner.scan();

    Rows_t rows;

    // A file both scanners read counts once, with the PHP scanner's content.
    KScanDir::Map_t merged = productScanner.directives();
    for (auto file = phpScanner.directives().cbegin(); file != phpScanner.directives().cend(); ++file)
        merged.insert(file.key(), file.value());
    for (auto file = merged.cbegin(); file != merged.cend(); ++file) {
        for (const auto& entry : file.value()) {
            if (!isSeeded(entry.first))
                continue;
            NCADirectives row = fileRow(entry.first, entry.second, file.key(), phpVersion);
            const auto found = details.constFind(entry.first);
            if (found != details.constEnd()) {
                row.extension = found->extension;
                row.requiresRestart = found->requiresRestart ? 1 : 0;
            } else {
                row.extension = QStringLiteral("Unclassified");
            }
            rows.insert(std::make_pair(row.name, row));
        }
    }

    const KScanDir::Map_t& daemonFiles = daemonScanner.directives();
    for (auto file = daemonFiles.cbegin(); file != daemonFiles.cend(); ++file) {
        for (const auto& entry : file.value()) {
            if (!isSeeded(entry.first))
                continue;
            NCADirectives row = fileRow(entry.first, entry.second, file.key(), phpVersion);
            const auto found = details.constFind(entry.first);
            if (found != details.constEnd() && !found->daemon.isEmpty()) {
                row.daemon = found->daemon;
                row.requiresRestart = found->requiresRestart ? 1 : 0;
            }
            rows.insert(std::make_pair(row.name, row));
        }
    }

    if (!update) {
        NCAMemoryDirectives running;
        running.load(config, QString(), phpVersion);
        QStringList memoryOnly;
        for (auto it = running._directives.cbegin(); it != running._directives.cend(); ++it) {
            if (rows.find(it.key()) == rows.end())
                memoryOnly << it.key();
        }

        NCAPHPExtensionsData extensionMap;
        extensionMap.load(QStringLiteral("%1/%2/share/kovo_extensions_map.json").arg(info.getPHPPackagesDir(), phpVersion),
                          config._installDir, config.getCondDir(), phpVersion);

        QMap<QString, QString> scanDirFiles;
        const QDir scanDir(config.getCondDir());
        const QFileInfoList entries =
            scanDir.entryInfoList(QStringList{QStringLiteral("*.ini")}, QDir::Files, QDir::Unsorted);
        for (const QFileInfo& entry : entries)
            scanDirFiles.insert(entry.fileName(), QDir::toNativeSeparators(entry.absoluteFilePath()));

        for (const QString& name : qAsConst(memoryOnly)) {
            // Passwords stay out of the blueprint here too.
            if (isSecret(name))
                continue;
            NCADirectives row;
            row.name = name;
            row.diskValue = QStringLiteral("");
            row.memoryValue = running._directives.value(name);
            row.memoryOnly = 1;
            const auto found = details.constFind(name);
            if (found != details.constEnd()) {
                row.requiresRestart = found->requiresRestart ? 1 : 0;
                row.extension = found->extension.isNull() ? QStringLiteral("") : found->extension;
            } else {
                row.extension = QStringLiteral("Unclassified");
            }
            row.iniFile = getIniFileForMemoryDirective(config, scanDirFiles, extensionMap.directiveIniFiles, name,
                                                       phpVersion);
            row.phpVersion = getPHPVersionByIni(row.iniFile);
            rows.insert(std::make_pair(row.name, row));
        }
    }

    for (auto& entry : rows) {
        try {
            entry.second.update(conn, false);
        } catch (const KException& e) {
            // The writer has logged the row. A statement that cannot even be
            // prepared (a table or the connection gone) fails every row alike:
            // that ends the run; anything else costs only this row.
            if (QString::fromLatin1(e.what()).startsWith(QLatin1String("Prepared query failed")))
                throw;
        }
    }
    updateMetadata(conn);

    if (reloadableDirectivesSet.isEmpty()) {
        for (auto it = details.cbegin(); it != details.cend(); ++it) {
            if (!it.key().isEmpty()
                && (!it->requiresRestart || it->extension == QLatin1String("Kovo GUI")))
                reloadableDirectivesSet.insert(it.key());
        }
    }
}

bool NCADirectives::guessDirective(const QString& name, const NCAConfig& config, NCADirectives& directive,
                                   const QString& phpVersion)
{
    // The active version's map, whatever version is asked about: the maps of
    // the versions place a directive in the same file.
    const NCAPHPExtensionsData& extensionMap = NCAExtensionsData::get(QString());
    NCADirectiveDetails found;
    if (!extensionMap.getDirectiveDetails(name, found)) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Could not locate directive" << name << "in the JSON file";
        return false;
    }
    const QString directory =
        found.daemon.isEmpty() ? config._serverInfo.getPHPConfDir(phpVersion) : config._serverInfo.getEtc();
    QString candidate = QStringLiteral("%1%2%3").arg(directory, QDir::separator(), found.iniFile);
    if (found.daemon.isEmpty() && !QFileInfo::exists(candidate))
        candidate = config.getPhpIni(phpVersion);
    if (!QFileInfo::exists(candidate)) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Could not locate directive" << name
                                        << "in the database and in the JSON file for PHP" << phpVersion
                                        << ". Could not locate suitable INI file. Tried" << candidate;
        return false;
    }
    directive.daemon = found.daemon.isNull() ? QStringLiteral("") : found.daemon;
    directive.extension = found.extension.isNull() ? QStringLiteral("") : found.extension;
    directive.iniFile = candidate;
    directive.memoryOnly = 0;
    directive.name = name;
    directive.phpVersion = phpVersion;
    return true;
}
