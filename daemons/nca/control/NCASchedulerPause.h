#ifndef NCASCHEDULERPAUSE_H
#define NCASCHEDULERPAUSE_H

class NCAConfig;

/// Pauses the scheduler's checks for a handler's run when they run (they
/// would report what the handler is changing as broken), and restarts them
/// however the run ends.
class NCASchedulerPause
{
public:
    explicit NCASchedulerPause(const NCAConfig& config);
    ~NCASchedulerPause();
    NCASchedulerPause(const NCASchedulerPause&) = delete;
    NCASchedulerPause& operator=(const NCASchedulerPause&) = delete;

private:
    const NCAConfig& _config;
    bool _paused = false;
};

#endif // NCASCHEDULERPAUSE_H
