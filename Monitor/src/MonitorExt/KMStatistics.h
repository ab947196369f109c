#ifndef KMSTATISTICS_H
#define KMSTATISTICS_H

/// The monitor's per-request statistics switches: whether this request's
/// statistics are collected (set at each watched request start, changed by
/// monitor_collect_statistics) and whether sessions are kept by the cluster
/// save handler. One per process.
class KMStatistics
{
public:
    /// Created when missing.
    static KMStatistics* instance();
    static void release();

    bool _collectStatistics = true;
    bool _isSessCluster = false;

private:
    KMStatistics() = default;
    KMStatistics(const KMStatistics&) = delete;
    KMStatistics& operator=(const KMStatistics&) = delete;

    static KMStatistics* s_instance;
};

#endif // KMSTATISTICS_H
