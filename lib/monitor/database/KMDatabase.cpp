/*
 * Owns the monitor's connection pools and hands them out by index. init() fills the registry,
 * getDb() reads it, and releaseDb() empties it, leaving it ready for another init().
 */
#include "KMDatabase.h"

#include "KDb.h"
#include "KException.h"
#include "KMDbInitData.h"

KMDatabase* KMDatabase::_s_instance = nullptr;

KMDatabase::KMDatabase() : _databases{nullptr, nullptr, nullptr}, _mysqlDb(nullptr)
{
}

KMDatabase::~KMDatabase()
{
    releaseDb();
}

KMDatabase* KMDatabase::instance()
{
    if (!_s_instance)
        _s_instance = new KMDatabase();
    return _s_instance;
}

// The destructor deletes the pools too, so pointers obtained earlier from instance() or getDb()
// are dead afterwards. The next instance() call starts with an empty registry.
void KMDatabase::release()
{
    delete _s_instance;
    _s_instance = nullptr;
}

KDb* KMDatabase::getDb(int dbType) const
{
    if (dbType < 0 || dbType >= KM_DB_COUNT)
        throw KException("attempting to retrieve an invalid database type (dbType out-of-bounds)");
    return _mysqlDb ? _mysqlDb : _databases[dbType];
}

void KMDatabase::init(int dbType, KMDbInitData* initData)
{
    if (dbType < 0 || dbType >= KM_DB_COUNT)
        throw KException("attempting to initialize an invalid database type (dbType out-of-bounds)");
    if (_databases[dbType])
        return;
    // A MySQL pool leaves the index's own slot null, so the check of the shared pointer is what
    // prevents a second one. Later MySQL descriptions are ignored and left unmodified.
    if (initData->_type == KMDbInitData::DB_TYPE_SQLITE) {
        _databases[dbType] = new KDb(initData);
    } else if (!_mysqlDb) {
        initData->_connectOptions = QStringLiteral("MYSQL_OPT_RECONNECT=1");
        _mysqlDb = new KDb(initData);
    }
}

void KMDatabase::releaseDb()
{
    delete _mysqlDb;
    _mysqlDb = nullptr;
    for (KDb*& db : _databases) {
        delete db;
        db = nullptr;
    }
}
