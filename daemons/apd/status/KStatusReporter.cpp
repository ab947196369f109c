#include "KStatusReporter.h"

#include "APDStatsLog.h"
#include "ApacheVHostConfiguration.h"
#include "KDCommon.h"
#include "KDaemonStatsReporter.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDeplAppStatus.h"
#include "KDeplDbInitData.h"
#include "KovoServerInfo.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "KSimpleURL.h"
#include "KStatisticsRecord.h"
#include "KStatsAggregator.h"
#include "NCATransactionRetry.h"
#include "vhosts/NCAIISHandler.h"
#include "vhosts/NCAVhost.h"

#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QHostInfo>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslError>

#include <cstdio>
#include <memory>

std::atomic<int> KStatusReporter::healthCheckTimeoutMs{30000};
std::atomic<int> KStatusReporter::statusRefreshSeconds{60};

namespace
{
const int kAttempts = 10;
const QByteArray kDaemonStatusOk("DAEMON_STATUS_OK");

qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

void logCommitError(const KException& e)
{
    kDebugError(KD_LOG) << "Commit error:" << e.what();
}

KStatisticsRecord sample(qint32 type, qint32 appId, double counter, qint64 fromTime, qint32 samples)
{
    KStatisticsRecord record;
    record.type = type;
    record.appId = appId;
    record.counter = counter;
    record.fromTime = fromTime;
    record.samples = samples;
    return record;
}

/// The first run of digits after `from` in `text`, -1 when there is none.
qint64 numberAfter(const QString& text, int from)
{
    static const QRegularExpression digits(QStringLiteral("\\d+"));
    const QRegularExpressionMatch match = digits.match(text, from);
    return match.hasMatch() ? match.captured(0).toLongLong() : -1;
}
} // namespace

KStatusReporter::KStatusReporter(QObject* parent) : QThread(parent), config(QString()) {}

KStatusReporter::~KStatusReporter()
{
    stop();
    delete statsReporter;
    delete db;
}

void KStatusReporter::setProcFiles(const QString& meminfo, const QString& stat)
{
    meminfoFile = meminfo;
    statFile = stat;
}

void KStatusReporter::setConf(const KDConfig& newConfig)
{
    QMutexLocker lock(&passMutex);
    kDebug1(KD_LOG) << "Updating status reporter configuration";
    // Only a row that was written is removed: after a failed write there is
    // none, and a database still away must not keep the new configuration out.
    if (statusRowWritten)
        doRemoveDaemonStatus();
    config = newConfig;
    configured = true;
    statusRowWritten = false;
    dbInitRequired = true;
    doUpdateDaemonStatus();
    replaceStatisticsReporter();
}

void KStatusReporter::replaceStatisticsReporter()
{
    delete statsReporter;
    statsReporter = nullptr;
    statsReporter = new KDaemonStatsReporter(STATS_LOG, config.getConfDir() + QStringLiteral("/conf.d/statistics.ini"));
}

void KStatusReporter::requestVhostsUpdate()
{
    kDebug2(KD_LOG) << "KStatusReporter:: update vhosts requested";
    vhostsUpdateRequested = true;
}

void KStatusReporter::signalStop()
{
    {
        QMutexLocker lock(&pauseMutex);
        stopRequested = true;
    }
    pauseEnded.wakeAll();
}

void KStatusReporter::stop()
{
    signalStop();
    // Never terminated: a pass ends within its bounded waits, and a thread
    // killed in the middle could leave a database lock or a mutex held.
    wait();
}

void KStatusReporter::pause()
{
    // One wake-up a second, not ten: the stop wakes the pause itself.
    QMutexLocker lock(&pauseMutex);
    QDeadlineTimer deadline(1000);
    while (!stopRequested && pauseEnded.wait(&pauseMutex, deadline)) {
    }
}

void KStatusReporter::run()
{
    readCpu(lastCpu);
    qint64 lastStatusUpdate = 0;
    qint64 lastHealthCheck = 0;
    while (!stopRequested) {
        {
            QMutexLocker lock(&passMutex);
            const qint64 passTime = now();
            try {
                if (vhostsUpdateRequested.exchange(false) || passTime - lastStatusUpdate > statusRefreshSeconds) {
                    kDebug3(KD_LOG) << "Updating daemon status and vhosts";
                    if (!stopRequested)
                        doUpdateDaemonStatus();
                    kDebug3(KD_LOG) << "Done updating daemon status and vhosts";
                    lastStatusUpdate = passTime;
                }
                const qint64 frequency = config.getHealthCheckFrequency();
                if (config.getWebServerType() != NGINX && frequency != 0
                    && quint64(passTime - lastHealthCheck) > quint64(frequency * 60)) {
                    lastHealthCheck = passTime;
                    if (!stopRequested)
                        doHealthChecks();
                }
                if (!stopRequested)
                    doUpdateStatistics();
            } catch (const KException& e) {
                kDebugError(KD_LOG) << "KStatusReporter::run" << e.what();
                lastStatusUpdate = passTime;
                lastHealthCheck = passTime;
            }
        }
        pause();
    }
    kDebug2(KD_LOG) << "Status reporter exiting";
    doStop();
}

void KStatusReporter::doStop()
{
    QMutexLocker lock(&passMutex);
    try {
        doRemoveDaemonStatus();
    } catch (const KException& e) {
        // The row stays behind; the next start replaces it.
        kDebugError(KD_LOG) << "KStatusReporter::doStop: the daemon status row was not removed:" << e.what();
    }
}

KDbConnectionPtr KStatusReporter::getDbConnection()
{
    if (dbInitRequired) {
        dbInitRequired = false;
        delete db;
        db = nullptr;
        KDeplDbInitData settings(&config);
        std::unique_ptr<KDb> pool(new KDb(&settings));
        if (pool->isInitialized())
            db = pool.release();
    }
    if (!db)
        throw KException("DB not initialized");
    return db->getTemporaryConnection();
}

void KStatusReporter::runDaemonStatusStatement(const QString& statement, bool write)
{
    KDbConnectionPtr connection = getDbConnection();
    if (!connection)
        return;
    const qint32 nodeId = config.getNodeId();
    NCATransactionRetry::run(
        connection, kAttempts,
        [&] {
            KSafeSqlQuery query(connection->getDatabase(), true);
            query.prepare(statement);
            query.bindValue(QStringLiteral(":node_id"), nodeId);
            if (write) {
                const quint32 time = quint32(now());
                query.bindValue(QStringLiteral(":status"), QString::fromLatin1(kDaemonStatusOk));
                query.bindValue(QStringLiteral(":last_updated"), time);
                if (!connection->isSQlite()) {
                    query.bindValue(QStringLiteral(":status2"), QString::fromLatin1(kDaemonStatusOk));
                    query.bindValue(QStringLiteral(":last_updated2"), time);
                }
            }
            query.execWithRetries(KD_LOG, 10);
        },
        logCommitError);
}

void KStatusReporter::doUpdateDaemonStatus()
{
    KDbConnectionPtr connection = getDbConnection();
    kDebug2(KD_LOG) << "Updating daemon status for node id" << config.getNodeId();
    const bool sqlite = connection && connection->isSQlite();
    runDaemonStatusStatement(
        sqlite ? QStringLiteral("INSERT OR REPLACE INTO deployment_nodes_status (node_id, status, last_updated) VALUES "
                                "( :node_id, :status, :last_updated)")
               : QStringLiteral("INSERT INTO deployment_nodes_status (node_id, status, last_updated) VALUES ( "
                                ":node_id, :status, :last_updated) ON DUPLICATE KEY UPDATE status=:status2, "
                                "last_updated=:last_updated2"),
        true);
    statusRowWritten = true;
}

void KStatusReporter::doRemoveDaemonStatus()
{
    KDbConnectionPtr connection = getDbConnection();
    if (!connection)
        return;
    kDebug2(KD_LOG) << "Removing daemon status for node id" << config.getNodeId() << "at"
                    << connection->getDatabase().databaseName();
    runDaemonStatusStatement(QStringLiteral("DELETE FROM deployment_nodes_status WHERE node_id = :node_id"), false);
}

QMap<int, quint64> KStatusReporter::getSessionsCount()
{
    // Only session entries: an application id, "_" and a text. Statistics
    // files (and the reporter's temporary ones, without "_") lie in the same
    // directory and are never touched.
    static const QRegularExpression entry(QStringLiteral("^(\\d+)_"));
    QMap<int, quint64> counts;
    const QDir dir(config.getStatsDataDir());
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
        const QString name = info.fileName();
        const QString suffix = info.suffix();
        if (suffix == QLatin1String("kstat") || suffix == QLatin1String("kurlscp"))
            continue;
        const QRegularExpressionMatch match = entry.match(name.section(QLatin1Char('.'), 0, 0));
        if (!match.hasMatch())
            continue;
        ++counts[match.captured(1).toInt()];
        QFile::remove(info.absoluteFilePath());
    }
    return counts;
}

double KStatusReporter::getMemoryUsage()
{
    QFile file(meminfoFile);
    QString warning;
    QString text;
    if (!file.open(QIODevice::ReadOnly)) {
        warning = QStringLiteral("Unable to read memory usage from /proc/meminfo . ") + file.errorString();
    } else {
        text = QString::fromLatin1(file.readAll());
        if (text.isEmpty())
            warning = QStringLiteral("Unable to read memory usage from /proc/meminfo .");
    }
    double used = 0;
    if (warning.isEmpty()) {
        const int total = text.indexOf(QLatin1String("MemTotal:"));
        const int free = total < 0 ? -1 : text.indexOf(QLatin1String("MemFree"), total);
        const int buffers = free < 0 ? -1 : text.indexOf(QLatin1String("Buffers"), free);
        const qint64 totalKb = total < 0 ? -1 : numberAfter(text, total + 9);
        const qint64 freeKb = free < 0 ? -1 : numberAfter(text, free + 7);
        if (buffers < 0 || totalKb < 0 || freeKb < 0)
            warning = QStringLiteral("Unable to resolve memory usage from /proc/meminfo . ") + text;
        else
            used = double((totalKb - freeKb) / 1024);
    }
    if (!warning.isEmpty()) {
        if (!reportedMemError)
            kDebugWarning(KD_LOG) << warning;
        reportedMemError = true;
        return 0;
    }
    reportedMemError = false;
    return used;
}

bool KStatusReporter::readCpu(quint64 values[4]) const
{
    QFile file(statFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = file.readLine();
    unsigned long long v[4] = {0, 0, 0, 0};
    if (std::sscanf(line.constData(), "cpu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3]) != 4)
        return false;
    for (int i = 0; i < 4; ++i)
        values[i] = v[i];
    return true;
}

double KStatusReporter::getCpuUsage()
{
    quint64 current[4];
    if (!readCpu(current))
        return 0;
    bool backwards = false;
    for (int i = 0; i < 4; ++i)
        backwards = backwards || current[i] < lastCpu[i];
    double percent = 0;
    if (!backwards) {
        // Summed as doubles: counters near the end of their range would wrap
        // in 64 bits and give a share far outside 0 to 100.
        const double busy = double(current[0] - lastCpu[0]) + double(current[1] - lastCpu[1])
                            + double(current[2] - lastCpu[2]);
        const double total = busy + double(current[3] - lastCpu[3]);
        if (total > 0)
            percent = qMin(100, int(busy / total * 100));
    }
    for (int i = 0; i < 4; ++i)
        lastCpu[i] = current[i];
    return percent;
}

void KStatusReporter::doUpdateStatistics()
{
    // A configuration whose row could not be written never got to its
    // statistics reporter; the samples do not wait for the database.
    if (!statsReporter && configured)
        replaceStatisticsReporter();
    if (!statsReporter || !statsReporter->getAggregator())
        return;
    const qint64 time = now();
    qint64 interval = config.getStatsReportIntervalDaily();
    if (interval <= 0)
        interval = 60;
    const qint64 bucket = interval * (time / interval);
    if (nextSessInterval == 0)
        nextSessInterval = bucket + interval;
    if (time > nextSessInterval) {
        nextSessInterval += interval;
        const QMap<int, quint64> counts = getSessionsCount();
        for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
            statsReporter->addReport(sample(KStatisticsRecord::General_ActiveSessions, it.key(), double(it.value()),
                                            nextSessInterval - interval, 0));
    }
    if (time - lastFlush > 9) {
        lastFlush = time;
        statsReporter->flush();
        statsReporter->addReport(sample(KStatisticsRecord::General_AvgMemoryUsage, -1, getMemoryUsage(), bucket, 1));
        statsReporter->addReport(sample(KStatisticsRecord::General_AvgCpuUsage, -1, getCpuUsage(), bucket, 1));
    }
}

void KStatusReporter::doHealthChecks()
{
    KDbConnectionPtr connection = getDbConnection();
    try {
        QList<KDeplAppStatus> rows = KDeplAppStatus::getByNodeId(connection, config.getNodeId());
        QList<KDeplAppStatus> selected;
        verifyAppsConfig(rows, selected);
        for (KDeplAppStatus& row : selected) {
            if (stopRequested)
                break;
            healthCheckApp(connection, row, false, config.getValidateSsl(), config.getInstallDir(), &stopRequested);
        }
    } catch (const KException& e) {
        kDebugError(KD_LOG) << "KStatusReporter::doHealthChecks:" << e.what();
    }
}

void KStatusReporter::verifyAppsConfig(QList<KDeplAppStatus>& input, QList<KDeplAppStatus>& output)
{
    if (config.getWebServerType() != IIS) {
        output = input;
        return;
    }
    output.clear();
    KDbConnectionPtr connection;
    KDbConnectionPtr nca;
    std::unique_ptr<NCAIISHandler> iis;
    for (const KDeplAppStatus& row : qAsConst(input)) {
        // Applications that were only defined are not checked.
        if (row.version.app.is_defined)
            continue;
        KDeplAppStatus checked = row;
        if (!connection) {
            connection = getDbConnection();
            iis.reset(new NCAIISHandler(config.getInstallDir(), KD_LOG));
            nca = getNCADbConnection(connection, config.getInstallDir(), QStringLiteral("getNCADbConnection"));
        }
        const QString appPath = iisAppPath(checked.version.app.base_url);
        for (const qlonglong id : checked.version.app.getVhostsIds(connection)) {
            const QSharedPointer<NCAVhost> vhost = NCAVhost::loadById(nca, id, KD_LOG);
            if (!vhost || iis->appExists(appPath, vhost->NAME))
                continue;
            const QString& userName = checked.version.app.user_app_name;
            checked.health_status = KDeplAppStatus::HEALTH_ERROR;
            checked.health_message = QStringLiteral("Application %1/%2 does not exist in IIS configuration")
                                         .arg(userName.isEmpty() ? checked.version.descriptor.package_entry.name
                                                                 : userName,
                                              vhost->NAME);
            checked.updateHealthStatus(connection);
        }
        output.append(checked);
    }
}

bool KStatusReporter::healthCheckApp(KDbConnectionPtr connection, KDeplAppStatus& row, bool afterActivation,
                                     bool validateSsl, const QString& installDir)
{
    return healthCheckApp(connection, row, afterActivation, validateSsl, installDir, nullptr);
}

bool KStatusReporter::healthCheckApp(KDbConnectionPtr connection, KDeplAppStatus& row, bool afterActivation,
                                     bool validateSsl, const QString& installDir, const std::atomic<bool>* stop)
{
    const QByteArray oldStatus = row.health_status;
    const QString oldMessage = row.health_message;
    const QString baseUrl = row.version.app.base_url;
    const bool active = row.status == KDeplAppStatus::ACTIVE;
    bool result = true;
    if ((afterActivation || active) && !row.install_path.isEmpty() && !QFileInfo::exists(row.install_path)) {
        const QString message = QStringLiteral("Application directory \"%1\" does not exist").arg(row.install_path);
        kDebugError(KD_LOG) << message;
        row.health_status = KDeplAppStatus::HEALTH_ERROR;
        row.health_message = message;
    } else if (row.version.health_check_path.isEmpty()) {
        const KovoServerInfo info(installDir, QString());
        if (info.getWebserver().compare(QLatin1String("iis"), Qt::CaseInsensitive) == 0) {
            // Without a health check an IIS application is as healthy as its sites; when
            // they all exist the fields stay as they are.
            checkIISSites(connection, row, info);
        } else {
            kDebug2(KD_LOG) << "Application at" << baseUrl << "is not set with a health check";
            row.health_status = KDeplAppStatus::HEALTH_OK;
            row.health_message.clear();
        }
    } else if (!afterActivation && !active) {
        kDebug2(KD_LOG) << "Application at" << baseUrl << "is in status" << row.status << "- will not do a health check";
        row.health_status = KDeplAppStatus::HEALTH_OK;
        row.health_message.clear();
    } else {
        kDebug2(KD_LOG) << "Executing a health check request for" << baseUrl;
        QByteArray error;
        if (checkAppHealth(row, error, validateSsl, stop)) {
            row.health_status = KDeplAppStatus::HEALTH_OK;
            row.health_message.clear();
            kDebug3(KD_LOG) << "Health check request" << baseUrl << "OK";
        } else {
            if (error.startsWith("Error downloading http://"))
                error = error.mid(error.indexOf("http://"));
            row.health_status = KDeplAppStatus::HEALTH_ERROR;
            row.health_message = QString::fromLocal8Bit(error.constData(), int(qstrnlen(error.constData(), uint(error.size()))));
            kDebugWarning(KD_LOG) << "Health check request" << baseUrl << "FAILED with message:" << row.health_message;
            result = false;
        }
    }
    if (row.health_status != oldStatus || row.health_message != oldMessage)
        NCATransactionRetry::run(connection, kAttempts, [&] { row.updateHealthStatus(connection); }, logCommitError);
    return result;
}

void KStatusReporter::checkIISSites(KDbConnectionPtr connection, KDeplAppStatus& row, const KovoServerInfo& info)
{
    const QList<qlonglong> ids = row.version.app.getVhostsIds(connection);
    if (ids.isEmpty())
        return;
    NCAIISHandler iis(info, KD_LOG);
    // The handle's own connection name goes with its last copy, also when this throws.
    KDbConnectionPtr nca =
        getNCADbConnection(connection, info.getRoot(), QStringLiteral("KStatusReporter::healthCheckApp"));
    for (const QSharedPointer<NCAVhost>& vhost : NCAVhost::loadByIds(nca, ids, KD_LOG)) {
        if (iis.siteExists(vhost->NAME))
            continue;
        const QString message = QStringLiteral("Application website \"%1\" does not exist").arg(vhost->NAME);
        kDebugError(KD_LOG) << message;
        row.health_status = KDeplAppStatus::HEALTH_ERROR;
        row.health_message = message;
        break;
    }
}

QString KStatusReporter::iisAppPath(const QString& baseUrl)
{
    // The default server's placeholder is no host a URL can carry.
    QString text = baseUrl;
    text.replace(KD_DEFAULT_SERVER, KD_DEFAULT_SERVER_URL_HOST);
    const QString path = QUrl(text, QUrl::TolerantMode).path();
    return path.isEmpty() ? QStringLiteral("/") : path;
}

bool KStatusReporter::checkAppHealth(KDeplAppStatus& row, QByteArray& error, bool validateSsl)
{
    return checkAppHealth(row, error, validateSsl, nullptr);
}

bool KStatusReporter::checkAppHealth(KDeplAppStatus& row, QByteArray& error, bool validateSsl,
                                     const std::atomic<bool>* stop)
{
    QString text = row.version.app.base_url;
    const QString& path = row.version.health_check_path;
    if (!text.endsWith(QLatin1Char('/')) && !path.startsWith(QLatin1Char('/')))
        text += QLatin1Char('/');
    text += path;
    // The default server's placeholder is no host name a URL can carry.
    const bool defaultServer = text.contains(KD_DEFAULT_SERVER);
    QUrl url(QString(text).replace(KD_DEFAULT_SERVER, QStringLiteral("localhost")), QUrl::TolerantMode);
    // The row is the web server's group's to write: asked as root, a file or
    // other local URL would put what root may read into the health message.
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) {
        error = QStringLiteral("Health check URL %1 is refused: it is not an http or https URL").arg(text).toLocal8Bit();
        return false;
    }
    const QString host = defaultServer ? KD_DEFAULT_SERVER : url.host();
    if (defaultServer || QHostInfo::fromName(host).addresses().isEmpty()) {
        kDebug2(KD_LOG) << "Health check for" << text << ". Hostname not recognized - will use localhost";
        url.setHost(QStringLiteral("localhost"));
    }
    if (defaultServer && ApacheVHostConfiguration::detectedDefaultPort() > 0)
        url.setPort(ApacheVHostConfiguration::detectedDefaultPort());

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!defaultServer) {
        request.setRawHeader("Host", host.toLocal8Bit());
        kDebug3(KD_LOG) << "Making an http request to" << url.toString() << "with Host:" << host;
    } else {
        kDebug3(KD_LOG) << "Making an http request to" << url.toString();
    }

    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(request);
    KSimpleURLRequestEventLoop loop(reply, validateSsl, url.host());
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&manager, &QNetworkAccessManager::sslErrors, &loop,
                     [&loop, validateSsl](QNetworkReply* sslReply, const QList<QSslError>& errors) {
                         if (!validateSsl)
                             sslReply->ignoreSslErrors();
                         else
                             loop.sslErrorsFromManager(sslReply, errors);
                     });
    // A bounded wait: a server that accepts and never answers is a failed check.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer stopCheck;
    QObject::connect(&stopCheck, &QTimer::timeout, &loop, [&] {
        if (stop && *stop)
            loop.quit();
    });
    limit.start(healthCheckTimeoutMs.load());
    stopCheck.start(100);
    if (!reply->isFinished())
        loop.exec();

    bool ok = false;
    if (!reply->isFinished()) {
        error = (stop && *stop) ? QByteArray("Health check request cancelled: the daemon is stopping")
                                : QStringLiteral("Health check request timed out after %1 seconds")
                                      .arg(healthCheckTimeoutMs.load() / 1000.0)
                                      .toLocal8Bit();
        reply->abort();
    } else {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        kDebug3(KD_LOG) << "Http request returned with status" << status;
        ok = status >= 200 && status <= 399;
        if (!ok) {
            error = loop.getErrorString().toLocal8Bit();
            if (error.isEmpty())
                error = reply->readAll();
            if (error.isEmpty())
                error = reply->errorString().toLocal8Bit();
        }
    }
    delete reply;
    return ok;
}
