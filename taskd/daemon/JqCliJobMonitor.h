#ifndef JQCLIJOBMONITOR_H
#define JQCLIJOBMONITOR_H

#include "JqJobMonitor.h"

class QProcess;

/// Watches the child process of a command-line job: closes (and so kills)
/// it when it runs over its time limit.
class JqCliJobMonitor : public JqJobMonitor
{
public:
    JqCliJobMonitor(QProcess* process, qint64 jobLimit);
    ~JqCliJobMonitor() override;

    void onJobTimer() override;

private:
    QProcess* _process;
};

#endif // JQCLIJOBMONITOR_H
