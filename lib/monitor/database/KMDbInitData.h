#ifndef KMDBINITDATA_H
#define KMDBINITDATA_H

#include "KDbInitData.h"

#include <QtCore/QString>

/// The connection description of one monitor database (monitor, tracing or
/// deployment): an SQLite file in the database directory or the cluster's
/// MySQL schema, with the monitor's statement catalogue. A pool copies the
/// values when it is made, so later changes reach only later pools.
class KMDbInitData : public KDbInitData
{
public:
    enum TYPE_t : qint32
    {
        DB_TYPE_SQLITE = 0,
        DB_TYPE_MYSQL = 1
    };

    /// `type` is "SQLITE" or "MYSQL" exactly; anything else throws
    /// KException "Undefined DB type: %1". On SQLite the file is `name` when
    /// that names a database file ("deployment.db"), otherwise monitor.db, in
    /// `dbDir` (KovoServerInfo::sqliteDbFile: monitor.db and calltrace.db
    /// lie in eventd's own folder there when it has one); on MySQL `name` is
    /// the schema.
    KMDbInitData(const QString& type, const QString& name, const QString& hostName, uint port, const QString& user,
                 const QString& password, const QString& dbDir, const QString& sqliteJournalMode);
    /// A copy reads the catalogue through a stream of its own.
    KMDbInitData(const KMDbInitData& other);
    KMDbInitData& operator=(const KMDbInitData& other);
    ~KMDbInitData() override;

    /// The description for log lines; never the password.
    QString toString() const;
    /// Renames an SQLite description to the file `name` in the database
    /// directory ("SQLITE"), or makes it MySQL keeping the schema ("MYSQL");
    /// any other type changes nothing.
    void setDbName(const QString& name, const QString& type);

    QString getUserName() const override { return _user; }
    QString getDbType() const override { return _qtDbType; }
    QString getDbName() const override { return _name; }
    QString getPassword() const override { return _password; }
    QString getConnectOptions() const override { return _connectOptions; }
    QString getHostName() const override { return _hostName; }
    uint getPort() const override { return _port; }
    QTextStreamPtr_t getQueriesXml() const override { return _queriesXML; }
    QString getSqliteJournalMode() const override { return _sqliteJournalMode; }

    bool isSqlite() const { return _type == DB_TYPE_SQLITE; }

    /// The process-wide catalogue text every description reads.
    static const QString& queriesXml();

    // The issues module reads and sets these directly.
    TYPE_t _type;
    QString _qtDbType;
    QString _name;
    QString _hostName;
    uint _port;
    QString _user;
    QString _password;
    QTextStreamPtr_t _queriesXML;
    QString _dbDir;
    QString _connectOptions;
    QString _sqliteJournalMode;

private:
    static QTextStreamPtr_t newCatalogueStream();
};

#endif // KMDBINITDATA_H
