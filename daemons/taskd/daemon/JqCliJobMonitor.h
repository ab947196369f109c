#ifndef JQCLIJOBMONITOR_H
#define JQCLIJOBMONITOR_H

#include "JqJobMonitor.h"

class JqCliProcess;

/// Watches the child process of a command-line job: closes (and so kills)
/// it when it runs over its time limit.
class JqCliJobMonitor : public JqJobMonitor
{
public:
    JqCliJobMonitor(JqCliProcess* process, qint64 jobLimit);
    ~JqCliJobMonitor() override;

    void onJobTimer() override;

private:
    JqCliProcess* _process;
};

#endif // JQCLIJOBMONITOR_H
