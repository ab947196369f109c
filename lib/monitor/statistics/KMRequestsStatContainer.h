#ifndef KMREQUESTSSTATCONTAINER_H
#define KMREQUESTSSTATCONTAINER_H

#include "KMMapHash.h"
#include "KMRequestStatEntryResult.h"

#include <QtCore/QString>

class KSharedMutex;

/// The per-URL running averages that every PHP worker of the installation
/// shares: a hash in shared memory ("<prefix>KMRequestsStatContainerSHM")
/// guarded by a lock that every worker takes once per request
/// ("<prefix>rqst_stat.sem"): a robust process-shared mutex in its own small
/// file, which costs no system call when free (a System V semaphore cost two
/// per request), and which a worker that dies holding it does not keep.
class KMRequestsStatContainer
{
public:
    struct Config
    {
        /// Bytes of entry storage in the shared hash.
        qint64 _shmSize = 0;
        /// Seconds without an update after which a URL starts afresh; -1 never.
        qint64 _maxRequestLifetime = -1;
        /// Put in front of the shared names.
        QString _prefix;
    };

    /// Takes ownership of the configuration; opens (or creates) the lock.
    explicit KMRequestsStatContainer(Config* config);
    virtual ~KMRequestsStatContainer();

    /// Creates the shared hash, or attaches to it when another process has.
    void startup();
    /// Folds one request into its URL's record under the lock and returns
    /// the record with the request's change percents. A percent is 0 during
    /// the warm-up (fewer than `warmup` earlier requests) and when its average
    /// is 0, which gives no baseline.
    KMRequestStatEntryResult logRequestStat(const char* uri, quint64 uriLength, const double& execTime,
                                            const double& memoryUsage, const double& outputSize, qint64 warmup);
    /// Drops the configuration and the lock object; the shared hash and
    /// lock stay for the other processes. Not to be followed by
    /// logRequestStat.
    void shutdown();

private:
    KMRequestsStatContainer(const KMRequestsStatContainer&) = delete;
    KMRequestsStatContainer& operator=(const KMRequestsStatContainer&) = delete;

    void logInsertFailure(const QByteArray& key);

    Config* _config;
    KMMapHash _shmHash;
    KSharedMutex* _lock;
    QString _semaphoreName;
};

#endif // KMREQUESTSSTATCONTAINER_H
