#ifndef KMEVENTACTION_H
#define KMEVENTACTION_H

#include "KMActionInstructions.h"

#include <ctime>

class KMEventsReport;

/// An action that a matched rule runs in the event daemon: prepared from the
/// report in the consumer thread (`preExecute`), run later in the actions
/// thread (`execute`), at most once per interval.
class KMEventAction
{
public:
    KMEventAction(qint32 frequancy) : _lastExecution(0), _frequancy(frequancy) {}
    virtual ~KMEventAction();

    virtual void preExecute(KMEventsReport* eventsReport) = 0;
    virtual void execute() = 0;
    virtual KMActionInstructions getActionInstructions() const = 0;

    qint32 getFrequancy() const { return _frequancy; }
    /// The interval test: false while the interval since the last pass has not
    /// run out; otherwise stamps now and passes. An interval of 0 lets an
    /// action through once per second.
    bool shouldExecuteAction(KMEventsReport* eventsReport);

protected:
    time_t _lastExecution;
    qint32 _frequancy;

private:
    KMEventAction(const KMEventAction&) = delete;
    KMEventAction& operator=(const KMEventAction&) = delete;
};

#endif // KMEVENTACTION_H
