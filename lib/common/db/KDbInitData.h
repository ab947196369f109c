#ifndef KDBINITDATA_H
#define KDBINITDATA_H

#include "KDbConfigReader.h"

#include <QtCore/QString>

/// Where a pool takes its settings from; each daemon or database implements
/// one. Every call returns a fresh value and may throw KException.
class KDbInitData
{
public:
    virtual ~KDbInitData() = default;
    virtual QString getUserName() const = 0;
    /// Holds "MYSQL" or "DRIZZLE" (any case) for a MySQL server, else SQLite.
    virtual QString getDbType() const = 0;
    /// The SQLite file path, or the MySQL schema.
    virtual QString getDbName() const = 0;
    virtual QString getPassword() const = 0;
    virtual QString getConnectOptions() const = 0;
    virtual QString getHostName() const = 0;
    virtual uint getPort() const = 0;
    /// The statement catalogue text; may be null.
    virtual QTextStreamPtr_t getQueriesXml() const = 0;
    /// Empty leaves the database's own journal mode.
    virtual QString getSqliteJournalMode() const = 0;
    /// Where an operator mends these settings; a failure to connect names it.
    virtual QString getSettingsOrigin() const { return databaseIni(); }

    /// The file that sets an installation's database.
    static QString databaseIni() { return QStringLiteral("etc/kovo_database.ini"); }
};

#endif // KDBINITDATA_H
