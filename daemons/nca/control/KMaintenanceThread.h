#ifndef KMAINTENANCETHREAD_H
#define KMAINTENANCETHREAD_H

#include "NCAConfig.h"

#include <QtCore/QThread>

#include <atomic>

/// Runs the GUI's maintenance script with the GUI's PHP interpreter: the
/// general maintenance about once an hour, the toolbar data cleanup every
/// `_reqbarCleanupInterval` seconds (off when that is 0 or less).
class KMaintenanceThread : public QThread
{
public:
    explicit KMaintenanceThread(const NCAConfig& config);
    ~KMaintenanceThread() override;

    /// Ends the thread after the running script and the current one-second pause.
    void stop() { _stop = true; }

    /// Seconds between two toolbar cleanup runs; written by the daemon and the
    /// toolbar access check, read once a pass.
    static std::atomic<int> _reqbarCleanupInterval;

    /// Passes between two general maintenance runs (one pass a second).
    static constexpr int HourPasses = 3600;

protected:
    void run() override;

private:
    /// Runs the script once and waits for it; `component` empty for the
    /// general maintenance.
    void runScript(const QString& component);

    std::atomic<bool> _stop{false};
    NCAConfig _config;
};

#endif // KMAINTENANCETHREAD_H
