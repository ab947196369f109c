#ifndef KMDATABASE_H
#define KMDATABASE_H

class KDb;
class KMDbInitData;

/// The process-wide registry of the monitor's connection pools by index. On
/// SQLite every index has a pool of its own file; in a cluster one MySQL pool
/// serves every index. Not locked: connecting and releasing run on the thread
/// that drives the processing chain.
class KMDatabase
{
public:
    enum DB_INDEX_t
    {
        KM_DB_EVENTS = 0,
        KM_DB_TRACING = 1,
        KM_DB_DEPLOYMENT = 2,
        KM_DB_COUNT = 3
    };

    static KMDatabase* instance();
    /// Deletes the registry and every pool.
    static void release();

    /// The pool of the index (null while none was made); the MySQL pool for
    /// every index once one exists. Throws KException for an index outside 0..2.
    KDb* getDb(int dbType) const;
    /// Makes the index's pool from the description unless it has one; MySQL
    /// descriptions share one pool, opened with "MYSQL_OPT_RECONNECT=1".
    void init(int dbType, KMDbInitData* initData);
    /// Deletes every pool.
    void releaseDb();

    virtual ~KMDatabase();

private:
    KMDatabase();
    KMDatabase(const KMDatabase&) = delete;
    KMDatabase& operator=(const KMDatabase&) = delete;

    static KMDatabase* _s_instance;
    KDb* _databases[KM_DB_COUNT];
    KDb* _mysqlDb;
};

#endif // KMDATABASE_H
