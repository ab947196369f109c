#ifndef STATISTICSINSTALL_H
#define STATISTICSINSTALL_H

// A fresh installation with the deployment daemon's configuration loaded,
// its statistics and URL Scope directories under the tree, and helpers to
// write statistics files with the project's own writers and to read tables.
#include "KApmAggregatedRecordsList.h"
#include "KDConfig.h"
#include "KStatisticsRecordList.h"
#include "KStatisticsReporter.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestSqlScript.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <memory>

class StatisticsInstall
{
public:
    /// `databaseIni` replaces etc/kovo_database.ini when given.
    explicit StatisticsInstall(int nodeId = 0, const QByteArray& databaseIni = QByteArray())
    {
        EXPECT_TRUE(install.isValid());
        QDir().mkpath(statsDir());
        QDir().mkpath(urlScopeDir());
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/conf.d/statistics.ini")),
                                    {{"kovo_statistics.data_dir", QFile::encodeName(statsDir())},
                                     {"kovo_statistics.log_verbosity_level", "5"}});
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/conf.d/url_scope.ini")),
                                    {{"kovo_url_scope.data_dir", QFile::encodeName(urlScopeDir())},
                                     {"kovo_url_scope.log_verbosity_level", "5"}});
        TestFiles::setIniDirectives(install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")),
                                    {{"kovo.node_id", QByteArray::number(nodeId)}});
        if (!databaseIni.isEmpty())
            install.writeFile(QStringLiteral("etc/kovo_database.ini"), databaseIni);
        config.reset(new KDConfig(install.path(QStringLiteral("etc/apd.ini"))));
        config->loadINISettings();
    }

    QString statsDir() const { return install.path(QStringLiteral("var/stats")); }
    QString urlScopeDir() const { return install.path(QStringLiteral("var/url_scope")); }
    QString statisticsDb() const { return install.path(QStringLiteral("var/db/statistics.db")); }
    QString urlScopeDb() const { return install.path(QStringLiteral("var/db/urlscope.db")); }
    QString log(const char* name) const
    {
        return QString::fromUtf8(install.readFile(QStringLiteral("var/log/") + QLatin1String(name)));
    }

    /// A "*.kstat" file of `records` timed `unixTime`, written by the
    /// statistics reporter's file writer.
    void writeKstat(qint64 unixTime, const QList<KStatisticsRecord>& records) const
    {
        auto* list = new KStatisticsRecordList(unixTime);
        list->records = records;
        KStatisticsReporter writer(QFile::encodeName(statsDir()), 60, KDebug::DEVNULL);
        writer.setList(list);
        writer.send();
    }
    QStringList filesIn(const QString& dir) const
    {
        return QDir(dir).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    }
    /// A "*.kurlscp" dump of `list`, written as a worker writes it: under a
    /// temporary name, renamed when complete.
    QString writeKurlscp(const KApmAggregatedRecordsList& list, const QString& suffix = QStringLiteral("kurlscp")) const
    {
        const QString base = urlScopeDir() + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::Id128);
        TestFiles::write(base, list.toByteArray());
        const QString path = base + QLatin1Char('.') + suffix;
        EXPECT_TRUE(QFile::rename(base, path));
        return path;
    }

    TestInstallation install;
    std::unique_ptr<KDConfig> config;
};

/// A connection of its own to a database file or schema, closed with the object.
class TestDb
{
public:
    explicit TestDb(const QString& sqliteFile) : _name(QUuid::createUuid().toString())
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _name);
        db.setDatabaseName(sqliteFile);
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
    }
    TestDb(const QString& host, int port, const QString& schema, const QString& user, const QString& password)
        : _name(QUuid::createUuid().toString())
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), _name);
        db.setHostName(host);
        db.setPort(port);
        db.setDatabaseName(schema);
        db.setUserName(user);
        db.setPassword(password);
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
    }
    ~TestDb()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(_name);
    }
    QSqlDatabase db() const { return QSqlDatabase::database(_name, false); }
    QList<QStringList> rows(const QString& select) const { return TestSqlScript::rows(db(), select); }
    void exec(const QString& statement) const
    {
        QSqlQuery query(db());
        EXPECT_TRUE(query.exec(statement)) << query.lastError().text().toStdString() << " " << statement.toStdString();
    }
    QString value(const QString& select) const
    {
        const QList<QStringList> all = rows(select);
        return all.isEmpty() || all.first().isEmpty() ? QString() : all.first().first();
    }

private:
    QString _name;
};

inline KStatisticsRecord statsRecord(qint32 type, double counter, int samples = 1, qint32 subType = -1,
                                     qint32 appId = -1, const QByteArray& nameSpace = QByteArray(""))
{
    KStatisticsRecord record;
    record.type = type;
    record.subType = subType;
    record.appId = appId;
    record.counter = counter;
    record.samples = samples;
    record.nameSpace = nameSpace;
    return record;
}

#endif // STATISTICSINSTALL_H
