#ifndef KSTATUSREPORTER_H
#define KSTATUSREPORTER_H

#include "KDConfig.h"
#include "KDbConnectionPtr.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QThread>
#include <QtCore/QWaitCondition>

#include <atomic>

class KDb;
class KDaemonStatsReporter;
class KDeplAppStatus;
class KovoServerInfo;

/// The deployment daemon's worker that tells the system this node's daemon
/// is alive: it keeps the node's row of `deployment_nodes_status` fresh
/// (every minute and on request) and deletes it when it ends, checks the
/// health of the node's applications every `health_check_frequency`
/// minutes, and feeds the daemon's statistics reporter with memory, CPU and
/// session samples. Stops cooperatively only: `stop` waits for the pass to
/// end, and every wait inside a pass (the health requests included) is bounded.
class KStatusReporter : public QThread
{
public:
    explicit KStatusReporter(QObject* parent = nullptr);
    ~KStatusReporter() override;

    /// On the main thread: deletes the row of the old configuration (when one
    /// was written), takes the new one, writes its row and replaces the
    /// statistics reporter. Waits for a running pass; throws KException. When
    /// the row cannot be written, the configuration is taken all the same:
    /// the thread writes the row on its cycle and makes the statistics
    /// reporter at its next statistics step.
    void setConf(const KDConfig& config);
    /// The next pass rewrites the node's row at once.
    void requestVhostsUpdate();
    void signalStop();
    /// Asks the thread to stop and waits until it has ended.
    void stop();

    /// A connection to the deployment database for the calling thread; throws "DB not initialized".
    KDbConnectionPtr getDbConnection();
    void doUpdateDaemonStatus();
    void doRemoveDaemonStatus();
    void doStop();
    void doUpdateStatistics();
    /// Session entries of the statistics data directory ("<app id>_<text>",
    /// never a statistics file) counted per application id and removed.
    QMap<int, quint64> getSessionsCount();

    void doHealthChecks();
    /// The rows to check: all of them, or with IIS those of applications
    /// deployed here, each marked (and written) HEALTH_ERROR when one of its
    /// vhosts' IIS sites lacks the application.
    void verifyAppsConfig(QList<KDeplAppStatus>& input, QList<KDeplAppStatus>& output);
    /// Checks one application and writes its health fields when they changed;
    /// false only when the HTTP request failed.
    static bool healthCheckApp(KDbConnectionPtr connection, KDeplAppStatus& row, bool afterActivation,
                               bool validateSsl, const QString& installDir);
    /// The health request: true for a status from 200 to 399, else false with `error` set.
    static bool checkAppHealth(KDeplAppStatus& row, QByteArray& error, bool validateSsl);

    /// How long a health request may take before it counts as failed.
    static std::atomic<int> healthCheckTimeoutMs;
    /// How often a pass rewrites the node's row, and tries again after a
    /// failed pass (seconds).
    static std::atomic<int> statusRefreshSeconds;

    /// Used memory in MB from the memory file; 0 (and one WARNING) when it cannot be read.
    double getMemoryUsage();
    /// The busy share of the CPU since the previous sample, 0 to 100.
    double getCpuUsage();
    /// The files the samples are read from (the system's own by default).
    void setProcFiles(const QString& meminfo, const QString& stat);
    /// The statistics reporter of the configuration; null before the first
    /// setConf, and after one whose row failed until the next statistics step.
    const KDaemonStatsReporter* statisticsReporter() const { return statsReporter; }

protected:
    void run() override;

private:
    static bool checkAppHealth(KDeplAppStatus& row, QByteArray& error, bool validateSsl,
                               const std::atomic<bool>* stop);
    static bool healthCheckApp(KDbConnectionPtr connection, KDeplAppStatus& row, bool afterActivation,
                               bool validateSsl, const QString& installDir, const std::atomic<bool>* stop);
    /// HEALTH_ERROR when an IIS site of the application's vhosts is missing.
    static void checkIISSites(KDbConnectionPtr connection, KDeplAppStatus& row, const KovoServerInfo& info);
    /// The path of a base URL as IIS names the application ("/" at the root).
    static QString iisAppPath(const QString& baseUrl);
    void runDaemonStatusStatement(const QString& statement, bool write);
    /// A new statistics reporter for the configuration's statistics file.
    void replaceStatisticsReporter();
    bool readCpu(quint64 values[4]) const;
    /// One second, ended early by a stop.
    void pause();

    std::atomic<bool> stopRequested{false};
    /// The pause's lock and its wake-up; the stop is raised under the lock.
    QMutex pauseMutex;
    QWaitCondition pauseEnded;
    KDConfig config;
    std::atomic<bool> vhostsUpdateRequested{false};
    bool dbInitRequired = true;
    KDb* db = nullptr;
    KDaemonStatsReporter* statsReporter = nullptr;
    /// A configuration was given.
    bool configured = false;
    /// The configuration's row was written at least once.
    bool statusRowWritten = false;
    /// Held by setConf and by each pass: neither sees the other half done.
    QMutex passMutex;

    qint64 nextSessInterval = 0;
    qint64 lastFlush = 0;
    bool reportedMemError = false;
    quint64 lastCpu[4] = {0, 0, 0, 0};
    QString meminfoFile = QStringLiteral("/proc/meminfo");
    QString statFile = QStringLiteral("/proc/stat");
};

#endif // KSTATUSREPORTER_H
