#ifndef KSCHEDULEDTASKINTERFACE_H
#define KSCHEDULEDTASKINTERFACE_H

#include <QtCore/QByteArray>

class NCASchedulerThread;

/// One periodic check of the scheduler thread. A check reports its findings
/// as events on the scheduler's bus and its failure only by throwing
/// KException.
class KScheduledTaskInterface
{
public:
    explicit KScheduledTaskInterface(const QByteArray& name) : _name(name) {}
    virtual ~KScheduledTaskInterface() = default;

    /// Runs the check once, on the scheduler thread, during a cycle.
    virtual void process(NCASchedulerThread* scheduler) = 0;

    const QByteArray& name() const { return _name; }

private:
    QByteArray _name;
};

#endif // KSCHEDULEDTASKINTERFACE_H
