/*
 * Loops once a second and starts the maintenance script when one of two pass counters runs out.
 * The script runs on this thread, so counting and the stop flag both wait until it ends.
 */
#include "KMaintenanceThread.h"

#include "NCALog.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>

std::atomic<int> KMaintenanceThread::_reqbarCleanupInterval{10};

KMaintenanceThread::KMaintenanceThread(const NCAConfig& config) : _config(config)
{
    // The interval is static, so this sets the starting value for the whole process until the
    // toolbar check stores another.
    _reqbarCleanupInterval.store(config._oxlenCleanupFrequency * 60, std::memory_order_relaxed);
}

KMaintenanceThread::~KMaintenanceThread() = default;

void KMaintenanceThread::run()
{
    KLOG(NCA_LOG, KDebug::KDBG3) << "Starting KMaintenanceThread";
    int hourCounter = 0;
    int cleanupCounter = 0;
    while (!_stop) {
        ++hourCounter;
        bool ran = false;
        // The general run has precedence in its pass, and either run resets the toolbar counter.
        // With an interval of 600 the toolbar run comes on pass 601 after the last run.
        if (hourCounter > HourPasses) {
            hourCounter = 0;
            runScript(QString());
            ran = true;
        } else {
            ++cleanupCounter;
            const int interval = _reqbarCleanupInterval.load(std::memory_order_relaxed);
            if (cleanupCounter > interval && interval > 0) {
                runScript(QStringLiteral("component=reqbar"));
                ran = true;
            }
        }
        if (ran)
            cleanupCounter = 0;
        QThread::sleep(1);
    }
}

void KMaintenanceThread::runScript(const QString& component)
{
    const QString installDir = QDir(_config._installDir).absolutePath();
    QStringList arguments{QStringLiteral("-c"), installDir + QStringLiteral("/gui/lighttpd/etc/php-fcgi.ini"),
                          QStringLiteral("-d opcache.enable=0"),
                          installDir + QStringLiteral("/share/scripts/ks_maintenance.php")};
    if (!component.isEmpty())
        arguments.append(component);
    KLOG(NCA_LOG, KDebug::KDBG2) << "executing KMaintenanceThread action";
    QProcess process;
    // The script's output goes where the daemon's own goes.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(installDir + QStringLiteral("/gui/lighttpd/sbin/php"), arguments);
    int exitCode = -2;
    // Both waits have no time limit. The logged code is -2 if PHP could not be started, -1 if it
    // crashed, and otherwise the script's own exit code.
    if (process.waitForStarted(-1)) {
        process.waitForFinished(-1);
        exitCode = process.exitStatus() == QProcess::CrashExit ? -1 : process.exitCode();
    }
    KLOG(NCA_LOG, KDebug::KDBG2) << "KMaintenanceThread action returned" << exitCode;
}
