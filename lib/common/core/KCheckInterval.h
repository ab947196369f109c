#ifndef KCHECKINTERVAL_H
#define KCHECKINTERVAL_H

#include <QtCore/QtGlobal>

#include <limits>

/// Spaces out a check that a request would otherwise make every time, such
/// as the status call on a watched file: on a busy worker that call costs
/// more than the rest of the request's bookkeeping, while a change to the
/// file only has to be seen soon, not by the very next request. `due`
/// answers true at most once per interval, measured from the last true
/// answer; a clock that went back makes the check due at once, and an
/// interval of 0 or less makes it due every time.
class KCheckInterval
{
public:
    /// The standard spacing of the per-request file checks: one second.
    static constexpr qint64 DefaultIntervalUs = 1000000;

    explicit KCheckInterval(qint64 intervalUs = DefaultIntervalUs)
        : _intervalUs(intervalUs)
    {
    }

    /// True when the check is due now, and then the next interval starts.
    /// The first call is always due.
    bool due();
    /// Makes the next `due` true whatever the time.
    void reset() { _lastUs = Never; }

private:
    static constexpr qint64 Never = std::numeric_limits<qint64>::min();

    qint64 _intervalUs;
    qint64 _lastUs = Never;
};

#endif // KCHECKINTERVAL_H
