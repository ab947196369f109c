#ifndef KCHECKISWEBSERVERALIVETASK_H
#define KCHECKISWEBSERVERALIVETASK_H

#include "KScheduledTaskInterface.h"
#include "NCAVhost.h"

#include <QtCore/QString>

class NCAConfig;

/// Check of the web server: a PHP page through the internal user web server
/// (three failures in a row raise event 69) and the web server's
/// configuration test (a failure raises event 94 with the reason).
class KCheckIsWebServerAliveTask : public KScheduledTaskInterface
{
public:
    KCheckIsWebServerAliveTask();
    ~KCheckIsWebServerAliveTask() override;

    void process(NCASchedulerThread* scheduler) override;

    quint64 failureCount() const { return _failures; }

    /// Whether the web server's own test can run: false with code 6 (missing)
    /// or 5 (unreadable) when the main configuration file cannot be read.
    static bool canRunConfigTest(const NCAConfig& config, QString& error, NCAVhost::VALID_RC& rc, QString& file);
    /// The fallback test: the file must parse and hold a virtual host; code 0
    /// with the reason otherwise, 1 when it passes.
    static void runInternalTest(const NCAConfig& config, const QString& file, NCAVhost::VALID_RC& rc, QString& error);

private:
    void runConfigTest(NCASchedulerThread* scheduler);

    quint64 _failures = 0;
};

#endif // KCHECKISWEBSERVERALIVETASK_H
