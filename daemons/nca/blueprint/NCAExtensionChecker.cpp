#include "NCAExtensionChecker.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KovoServerInfo.h"
#include "NCAConfig.h"
#include "NCADirectiveDetails.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAExtBlueprintError.h"
#include "NCAExtension.h"
#include "NCALog.h"
#include "NCAMemoryDirectives.h"
#include "NCARestartManager.h"
#include "NCATransactionRetry.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>

#include <limits>

namespace
{
const qint64 NeverScanned = std::numeric_limits<qint64>::min();
const int VersionScanSeconds = 60;
const int InterpreterAttempts = 10;
const int InterpreterWaitMs = 30000;

bool restartInProgress()
{
    return NCARestartManager::busy();
}

QString activeVersionOf(const QString& installDir)
{
    const QFileInfo link(QDir::toNativeSeparators(installDir + QStringLiteral("/php") + QStringLiteral("/active")));
    return QFileInfo(link.symLinkTarget()).fileName();
}
} // namespace

std::atomic<qint64> NCAExtensionChecker::_lastVersionScan(NeverScanned);

NCAExtensionChecker::NCAExtensionChecker(const QString& installDir, const QString& scanDir, KDbConnection* connection,
                                         NCAConfig* config)
    : installDir(installDir), scanDir(scanDir), connection(connection), config(config)
{
}

NCAExtensionChecker::~NCAExtensionChecker() = default;

void NCAExtensionChecker::resetVersionScan()
{
    _lastVersionScan = NeverScanned;
}

void NCAExtensionChecker::doUpdateAvailablePHPVersions(KDbConnectionPtr conn)
{
    doUpdateAvailablePHPVersionsAt(conn, QDateTime::currentSecsSinceEpoch());
}

void NCAExtensionChecker::doUpdateAvailablePHPVersionsAt(KDbConnectionPtr conn, qint64 now)
{
    // Claimed with a compare-and-swap: of two threads that find the scan
    // due, only one runs it.
    qint64 last = _lastVersionScan.load();
    if (last != NeverScanned && now - last <= VersionScanSeconds)
        return;
    if (!_lastVersionScan.compare_exchange_strong(last, now))
        return;

    const QString packagesDir = QDir::toNativeSeparators(config->_installDir + QStringLiteral("/php"));
    KLOG(NCA_LOG, KDebug::KDBG2) << "Scanning" << packagesDir << "for available PHP versions";
    const QString linkPath = QDir::toNativeSeparators(packagesDir + QStringLiteral("/active"));
    const QFileInfo link(linkPath);
    QString activeDir;
    if (link.exists() && link.isSymLink()) {
        activeDir = QDir::toNativeSeparators(QFileInfo(link.symLinkTarget()).absoluteFilePath());
        KLOG(NCA_LOG, KDebug::KDBG2) << "Active PHP version found at" << activeDir;
    } else {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Did not find a symlink for the active PHP version at" << linkPath;
    }
    const QStringList names =
        QDir(packagesDir).entryList(QDir::Dirs | QDir::Readable | QDir::NoDotAndDotDot, QDir::Unsorted);
    KLOG(NCA_LOG, KDebug::KDBG2) << "found" << QStringLiteral("(%1)").arg(names.join(QStringLiteral(", ")));
    for (const QString& name : names) {
        if (name == QLatin1String("active"))
            continue;
        try {
            doScanVersion(conn, packagesDir, activeDir, name);
        } catch (const KException& e) {
            const QString text = QString::fromUtf8(e.what());
            KLOG(NCA_LOG, KDebug::KWARNING) << QStringLiteral("NCAExtensionChecker::check: %1").arg(text);
            QThread::sleep(2);
            throw KException(text);
        }
    }
}

void NCAExtensionChecker::doScanVersion(KDbConnectionPtr conn, const QString& packagesDir, const QString& activeDir,
                                        const QString& name)
{
    const QString versionDir = QDir::toNativeSeparators(packagesDir + QLatin1Char('/') + name);
    const bool active =
        !activeDir.isEmpty() && QFileInfo(activeDir).absoluteFilePath() == QFileInfo(versionDir).absoluteFilePath();
    KovoServerInfo info(config->_installDir, QString());
    const QString cli = info.getPHPCli(name);
    QString output;
    bool answered = false;
    for (int attempt = 1; attempt <= InterpreterAttempts && !answered; ++attempt) {
        QProcess process;
        process.setEnvironment(
            NCAMemoryDirectives::environmentWithLibraryDir(QProcess::systemEnvironment(), info.getPHPLibsDir(name)));
        process.start(cli, {QStringLiteral("-n"), QStringLiteral("-v")});
        if (!process.waitForFinished(InterpreterWaitMs)) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Could not resolve PHP version for" << cli << ". did not finish with:";
            KLOG(NCA_LOG, KDebug::KDBG1) << process.errorString();
            // A hung interpreter would outlive the attempt otherwise.
            process.kill();
            process.waitForFinished(1000);
            continue;
        }
        output = QString::fromLocal8Bit(process.readAllStandardOutput());
        KLOG(NCA_LOG, KDebug::KDBG3) << "Executing" << cli << "-n -v returned";
        KLOG(NCA_LOG, KDebug::KDBG3) << output;
        process.close();
        answered = true;
    }
    if (!answered)
        return;
    static const QRegularExpression versionLine(QStringLiteral("PHP (.*) \\(cli\\)"),
                                                QRegularExpression::InvertedGreedinessOption);
    const QRegularExpressionMatch match = versionLine.match(output);
    if (!match.hasMatch()) {
        KLOG(NCA_LOG, KDebug::KWARNING) << "Could not resolve PHP version for" << cli << ". Got:";
        KLOG(NCA_LOG, KDebug::KWARNING) << output;
        return;
    }
    const QString longVersion = match.captured(1);
    NCATransactionRetry::run(conn, 10, [&]() {
        KSafeSqlQuery query(conn->getDatabase(), true);
        if (conn->isSQlite()) {
            query.prepare(QStringLiteral("INSERT OR IGNORE into NCA_PHP_VERSIONS (PHP_VERSION_SHORT, PHP_VERSION_LONG, "
                                         "ACTIVE) VALUES (:PHP_VERSION_SHORT, :PHP_VERSION_LONG, :ACTIVE)"));
            query.bindValue(QStringLiteral(":PHP_VERSION_SHORT"), name);
            query.bindValue(QStringLiteral(":PHP_VERSION_LONG"), longVersion);
            query.bindValue(QStringLiteral(":ACTIVE"), active ? 1 : 0);
            query.exec();
            if (query.numRowsAffected() > 0)
                return;
            KSafeSqlQuery update(conn->getDatabase(), true);
            update.prepare(QStringLiteral("UPDATE NCA_PHP_VERSIONS SET PHP_VERSION_LONG = :PHP_VERSION_LONG, "
                                          "ACTIVE=:ACTIVE WHERE PHP_VERSION_SHORT=:PHP_VERSION_SHORT"));
            update.bindValue(QStringLiteral(":PHP_VERSION_LONG"), longVersion);
            update.bindValue(QStringLiteral(":ACTIVE"), active ? 1 : 0);
            update.bindValue(QStringLiteral(":PHP_VERSION_SHORT"), name);
            update.exec();
            return;
        }
        // Each placeholder bound once per place: the MySQL driver binds by position.
        query.prepare(
            QStringLiteral("INSERT into NCA_PHP_VERSIONS (PHP_VERSION_SHORT, PHP_VERSION_LONG, ACTIVE) VALUES "
                           "(:PHP_VERSION_SHORT, :PHP_VERSION_LONG, :ACTIVE) ON DUPLICATE KEY UPDATE "
                           "PHP_VERSION_LONG=:PHP_VERSION_LONG2, ACTIVE=:ACTIVE2"));
        query.bindValue(QStringLiteral(":PHP_VERSION_SHORT"), name);
        query.bindValue(QStringLiteral(":PHP_VERSION_LONG"), longVersion);
        query.bindValue(QStringLiteral(":ACTIVE"), active ? 1 : 0);
        query.bindValue(QStringLiteral(":PHP_VERSION_LONG2"), longVersion);
        query.bindValue(QStringLiteral(":ACTIVE2"), active ? 1 : 0);
        query.exec();
    });
}

void NCAExtensionChecker::check(NCAEventDispatcher* dispatcher)
{
    KLOG(NCA_LOG, KDebug::KDBG3) << "Checking extensions status...";
    KDbConnectionPtr conn(connection, false);
    doUpdateAvailablePHPVersions(conn);
    if (restartInProgress()) {
        KLOG(NCA_LOG, KDebug::KDBG2)
            << "Checking daemon status... (extensions) - test is skipped (restart in progress)";
        return;
    }
    QMap<QString, QMap<QString, NCAExtension>> running;
    QMap<QString, QMap<QString, NCADirectiveDetails>> details;
    try {
        NCAExtension::currentStatus(conn, *config, running, details, false);
    } catch (const KException&) {
        // PHP goes away during a restart; that is no finding.
        if (restartInProgress())
            return;
        throw;
    }
    for (auto version = running.cbegin(); version != running.cend(); ++version) {
        if (activeVersionOf(installDir) != version.key()) {
            KLOG(NCA_LOG, KDebug::KDBG1) << "Not checking extensions for non active php version" << version.key();
            continue;
        }
        QList<NCAExtension> rows = NCAExtension::loadAll(conn, version.key());
        for (NCAExtension& row : rows) {
            const auto found = version.value().constFind(row.name);
            doCheckRow(dispatcher, row, found == version.value().cend() ? nullptr : &found.value());
        }
    }
}

void NCAExtensionChecker::doCheckRow(NCAEventDispatcher* dispatcher, NCAExtension& blueprint,
                                     const NCAExtension* running)
{
    KDbConnectionPtr conn(connection, false);
    const QString& name = blueprint.name;
    if (name == QLatin1String("Unclassified"))
        return;
    if (name == QLatin1String("APC Compatibility Layer")) {
        if (running && running->loaded != 0)
            return;
        blueprint.loaded = 0;
        blueprint.update(conn);
        return;
    }
    if (!running) {
        if (blueprint.loaded != 0) {
            raise(dispatcher, NCAEventId::BlueprintExtensionMissing, name);
            KLOG(NCA_LOG, KDebug::KDBG2) << "Could not locate extension" << name;
        }
        return;
    }
    if (blueprint.installed != 0 && running->installed == 0) {
        if (running->loaded != 0) {
            // Compiled into PHP: loaded without an extension file of its own.
            NCAExtension builtIn(*running);
            builtIn.installed = 0;
            NCATransactionRetry::run(conn, 5, [&]() { builtIn.update(conn); });
            KLOG(NCA_LOG, KDebug::KDBG2) << "Updated extension" << name << "to 'built-in'";
            return;
        }
        raise(dispatcher, NCAEventId::BlueprintExtensionNotInstalled, name);
        KLOG(NCA_LOG, KDebug::KDBG2) << "Extension" << name << "is not installed";
        return;
    }
    if (blueprint.loaded != 0 && running->loaded == 0) {
        raise(dispatcher, NCAEventId::BlueprintExtensionNotLoaded, name);
        KLOG(NCA_LOG, KDebug::KDBG2) << "Extension" << name << "is not loaded";
        return;
    }
    if (blueprint.loaded == 0 && running->loaded != 0)
        raise(dispatcher, NCAEventId::BlueprintExtensionLoaded, name);
}

void NCAExtensionChecker::raise(NCAEventDispatcher* dispatcher, int eventId, const QString& name)
{
    if (!dispatcher)
        return;
    NCAExtBlueprintError event(eventId, config, connection, name);
    dispatcher->processEvent(event);
}
