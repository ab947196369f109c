#ifndef NCASCHDULERTHREADENABLER_H
#define NCASCHDULERTHREADENABLER_H

#include <QtCore/QtGlobal>

#include <vector>

class KDbConnection;
class NCAConfig;

/// The times at which the scheduler's checks, switched off while another
/// node joins, are to be switched on again, so that a join that never
/// completes cannot leave them off for good. Main thread only.
class NCASchdulerThreadEnabler
{
public:
    static NCASchdulerThreadEnabler& get();
    virtual ~NCASchdulerThreadEnabler();

    /// Adds a time (seconds since the epoch); the list stays in ascending order.
    void enableSchedulerAt(qint64 when);
    /// Drops the earliest time; nothing when there is none.
    void removeOneTask();
    /// Once per main-loop pass: drops one due time and, when that was the
    /// last one, raises event 67 on the main bus.
    void process(NCAConfig* config, KDbConnection* connection);
    /// As process, at a given time.
    void processAt(qint64 now, NCAConfig* config, KDbConnection* connection);

    const std::vector<qint64>& times() const { return _times; }

private:
    NCASchdulerThreadEnabler() = default;

    std::vector<qint64> _times;
};

#endif // NCASCHDULERTHREADENABLER_H
