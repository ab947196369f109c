/*
 * Supplies a connection pool under test with settings taken straight from plain fields, and can
 * also imitate an unreadable settings file or an absent query catalogue.
 */
#ifndef KDBTESTINITDATA_H
#define KDBTESTINITDATA_H

#include "KDbInitData.h"
#include "KException.h"

#include <QtCore/QTextStream>

/// Settings source with plain fields, for pools built in tests.
class KDbTestInitData : public KDbInitData
{
public:
    QString userName, dbType, dbName, password, connectOptions, hostName, journalMode, catalogue;
    uint port = 0;
    bool throwOnName = false;

    QString getUserName() const override { return userName; }
    QString getDbType() const override { return dbType; }
    QString getDbName() const override
    {
        // Only the name lookup fails; the other getters still answer.
        if (throwOnName)
            throw KException("settings file unreadable");
        return dbName;
    }
    QString getPassword() const override { return password; }
    QString getConnectOptions() const override { return connectOptions; }
    QString getHostName() const override { return hostName; }
    uint getPort() const override { return port; }
    QTextStreamPtr_t getQueriesXml() const override
    {
        if (catalogue.isEmpty())
            return QTextStreamPtr_t();
        // The stream reads through a pointer to the buffer, so it may be opened before the text is
        // assigned. This object must outlive the stream, and another call replaces the text under
        // a stream handed out earlier.
        QTextStreamPtr_t stream(new QTextStream(&_catalogueBuffer, QIODevice::ReadOnly));
        _catalogueBuffer = catalogue;
        return stream;
    }
    QString getSqliteJournalMode() const override { return journalMode; }

private:
    mutable QString _catalogueBuffer;
};

#endif // KDBTESTINITDATA_H
