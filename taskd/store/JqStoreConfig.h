#ifndef JQSTORECONFIG_H
#define JQSTORECONFIG_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// What the job store reads of the daemon's configuration: the installation,
/// this node, the database settings and the store's directives. The daemon's
/// configuration implements it and registers itself as the instance.
class JqStoreConfig
{
public:
    virtual ~JqStoreConfig() = default;

    virtual int nodeId() const = 0;
    virtual QString installDir() const = 0;
    virtual QByteArray dataDir() const = 0;
    /// "SQLITE" for a single server; any other type means MySQL.
    virtual QString dbType() const = 0;
    virtual QString dbHostName() const = 0;
    virtual int dbPort() const = 0;
    virtual QString dbUser() const = 0;
    virtual QString dbPassword() const = 0;
    virtual QString dbName() const = 0;
    virtual QString sqliteJournalMode() const = 0;
    /// kovo_jobqueue.db_cache_size (default 2000).
    virtual int dbCacheSize() const = 0;
    /// kovo_jobqueue.use_db_shared_lock (default on).
    virtual bool useDbSharedLock() const = 0;
    /// kovo_jobqueue.queue_name (default empty).
    virtual QString defaultQueueName() const = 0;

    /// The process's configuration; none until one is registered.
    static JqStoreConfig* instance();
    static void setInstance(JqStoreConfig* config);

private:
    static JqStoreConfig* _instance;
};

#endif // JQSTORECONFIG_H
