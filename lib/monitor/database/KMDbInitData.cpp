/*
 * Turns a configured database type, name and directory into the values a Qt SQL connection is
 * opened with, and supplies the statement catalogue as a stream. The constructor and setDbName set
 * the type and the Qt driver name together and let KovoServerInfo place an SQLite file. A stream
 * carries its own read position, so construction, copying and assignment each make a new one over
 * a single shared text.
 */
#include "KMDbInitData.h"

#include "KException.h"
#include "KMDbTexts.h"
#include "KovoServerInfo.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTextStream>

namespace
{
const QLatin1String kSqlite("SQLITE");
const QLatin1String kMySql("MYSQL");

QString sqliteFile(const QString& dir, const QString& name)
{
    return KovoServerInfo::sqliteDbFile(dir, name);
}
} // namespace

// Converted from UTF-8 once, on the first call. The streams keep a pointer to this string, so it
// must stay unchanged while any of them is in use.
const QString& KMDbInitData::queriesXml()
{
    static const QString text = QString::fromUtf8(KMDbTexts::QueriesXml);
    return text;
}

QTextStreamPtr_t KMDbInitData::newCatalogueStream()
{
    // Streams only read: the one text is shared by every description.
    return QTextStreamPtr_t(new QTextStream(const_cast<QString*>(&queriesXml()), QIODevice::ReadOnly));
}

// The starting value of _type is a placeholder: the body sets it again or throws, so no object
// with an unknown type comes into being.
KMDbInitData::KMDbInitData(const QString& type, const QString& name, const QString& hostName, uint port,
                           const QString& user, const QString& password, const QString& dbDir,
                           const QString& sqliteJournalMode)
    : _type(DB_TYPE_SQLITE)
    , _name(name)
    , _hostName(hostName)
    , _port(port)
    , _user(user)
    , _password(password)
    , _queriesXML(newCatalogueStream())
    , _dbDir(dbDir)
    , _sqliteJournalMode(sqliteJournalMode)
{
    if (type == kSqlite) {
        _type = DB_TYPE_SQLITE;
        _qtDbType = QStringLiteral("QSQLITE");
        // The configured name is a MySQL schema and means nothing to SQLite,
        // where the monitor keeps monitor.db; a database file name given on
        // purpose (another description, such as "deployment.db") is kept.
        const QString fileName = QFileInfo(name).fileName();
        // A directory part in the name is dropped: "/tmp/deployment.db" becomes deployment.db
        // under _dbDir, while "cluster1" becomes monitor.db. The ending is compared with case, so
        // "A.DB" also gives monitor.db.
        _name = sqliteFile(_dbDir, fileName.endsWith(QLatin1String(".db")) ? fileName : QStringLiteral("monitor.db"));
    } else if (type == kMySql) {
        _type = DB_TYPE_MYSQL;
        _qtDbType = QStringLiteral("QMYSQL");
    } else {
        throw KException(QStringLiteral("Undefined DB type: %1").arg(type));
    }
}

// Members are copied by hand, so a field added to the class must be added both here and in
// operator=, or copies silently miss it.
KMDbInitData::KMDbInitData(const KMDbInitData& other)
    : KDbInitData()
    , _type(other._type)
    , _qtDbType(other._qtDbType)
    , _name(other._name)
    , _hostName(other._hostName)
    , _port(other._port)
    , _user(other._user)
    , _password(other._password)
    , _queriesXML(newCatalogueStream())
    , _dbDir(other._dbDir)
    , _connectOptions(other._connectOptions)
    , _sqliteJournalMode(other._sqliteJournalMode)
{
}

KMDbInitData& KMDbInitData::operator=(const KMDbInitData& other)
{
    if (this != &other) {
        _type = other._type;
        _qtDbType = other._qtDbType;
        _name = other._name;
        _hostName = other._hostName;
        _port = other._port;
        _user = other._user;
        _password = other._password;
        _queriesXML = newCatalogueStream();
        _dbDir = other._dbDir;
        _connectOptions = other._connectOptions;
        _sqliteJournalMode = other._sqliteJournalMode;
    }
    return *this;
}

KMDbInitData::~KMDbInitData() = default;

QString KMDbInitData::toString() const
{
    switch (_type) {
    case DB_TYPE_SQLITE:
        return QStringLiteral("%1:file=%2").arg(_qtDbType, _name);
    case DB_TYPE_MYSQL:
        return QStringLiteral("%1:host=%2:%3;dbname=%4;user=%5")
            .arg(_qtDbType, _hostName, QString::number(_port), _name, _user);
    }
    return QString();
}

// Unlike the constructor, this hands an SQLite `name` on as given, without the test for ".db". For
// MySQL, `name` is not used.
void KMDbInitData::setDbName(const QString& name, const QString& type)
{
    if (type == kSqlite) {
        _type = DB_TYPE_SQLITE;
        _qtDbType = QStringLiteral("QSQLITE");
        _name = sqliteFile(_dbDir, name);
    } else if (type == kMySql) {
        _type = DB_TYPE_MYSQL;
        _qtDbType = QStringLiteral("QMYSQL");
    }
}
