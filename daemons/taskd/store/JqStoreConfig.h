#ifndef JQSTORECONFIG_H
#define JQSTORECONFIG_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

class QMutex;

/// What the job store and the daemon's reporting read of the daemon's
/// configuration: the installation, this node, the database settings and the
/// directives. The daemon's configuration implements it and registers itself
/// as the instance, so the libraries under the daemon do not link it.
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
    /// The file an operator mends these settings in, as a refused
    /// connection names it: the installation's database file by default.
    virtual QString dbSettingsOrigin() const;
    /// kovo_jobqueue.db_cache_size (default 2000).
    virtual int dbCacheSize() const = 0;
    /// kovo_jobqueue.use_db_shared_lock (default on).
    virtual bool useDbSharedLock() const = 0;
    /// kovo_jobqueue.queue_name (default empty).
    virtual QString defaultQueueName() const = 0;

    /// A kovo_jobqueue directive by short name; throw KException when it
    /// cannot be read (a configuration without directives has none).
    virtual int getNumValue(const QByteArray& name) const;
    virtual bool getBoolValue(const QByteArray& name) const;
    /// Loads the configuration again; throws KException. Nothing to load here.
    virtual bool reload() { return false; }

    /// Held while one client request or one node-agent command runs.
    virtual QMutex& mutex();

    /// What every reply of the daemon shows in place of a password
    /// directive's value, so the database password never leaves it.
    static const char* const SecretMask;
    /// A password directive: "password" or a name ending in ".password",
    /// with or without the "kovo_jobqueue." prefix.
    static bool isSecretDirective(const QString& name);

    /// The process's configuration; none until one is registered.
    static JqStoreConfig* instance();
    static void setInstance(JqStoreConfig* config);

private:
    static JqStoreConfig* _instance;
};

#endif // JQSTORECONFIG_H
