#ifndef KSTATISTICSMODULE_H
#define KSTATISTICSMODULE_H

class KDConfig;

/// The deployment daemon's statistics threads as one unit: the statistics
/// file reader and the statistics and URL Scope database writers. They are
/// not built yet: the module keeps the calls the daemon makes (start at
/// start-up, restart when the node moves between its own database and a
/// cluster's, stop at shutdown) and starts no thread.
class KStatisticsModule
{
public:
    KStatisticsModule();
    ~KStatisticsModule();

    void start(const KDConfig& config);
    /// stop, then start with the given configuration.
    void restart(const KDConfig& config);
    void stop();

    bool isStarted() const { return _started; }

private:
    KStatisticsModule(const KStatisticsModule&) = delete;
    KStatisticsModule& operator=(const KStatisticsModule&) = delete;

    bool _started;
};

#endif // KSTATISTICSMODULE_H
