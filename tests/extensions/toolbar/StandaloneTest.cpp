// A standalone site on a cloud host forced onto a temporary home: the layout
// and its databases made once, the access tokens, and the upkeep paced by
// the site's stamp files.

#include "KovoServerInfo.h"
#include "OxlenToken.h"
#include "StandaloneConfigMaker.h"
#include "StandaloneManager.h"
#include "StatisticsGlobals.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"

#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

namespace {

const qint64 Now = 1797681600;

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

/// Runs `sql` on an SQLite file; the first column of the first row.
QVariant scalar(const QString& path, const QString& sql)
{
    QVariant result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("standalone-test"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(sql) && query.next())
                result = query.value(0);
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("standalone-test"));
    return result;
}

class StandaloneFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_home.isValid());
        KovoServerInfo::setCloudHostHome(_home.path());
        statistics_globals = statistics_globals_t();
        StandaloneManager::get().setClock([this] { return _now; });
    }
    void TearDown() override
    {
        KovoServerInfo::setCloudHostHome(QString());
        KovoServerInfo::setOxlenStandlone(false);
        StandaloneConfigMaker::free();
    }
    QString site(const QString& relative) const { return _home.filePath(QStringLiteral("data/oxlen/") + relative); }
    QString source(const QString& relative) const
    {
        return TestInstallation::sourceDir() + QStringLiteral("/dist/share/") + relative;
    }
    void makeSite()
    {
        StandaloneConfigMaker* maker = StandaloneConfigMaker::instance();
        maker->createDirectoryLayoutIfNeeded();
        maker->createDatabaseIfNeeded(_log.id());
        maker->createGUIDatabaseIfNeeded(_log.id());
    }
    void addToken(const char* hosts, qint64 ttl)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("tokens-test"));
        db.setDatabaseName(site(QStringLiteral("data/db/reqbar.db")));
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        ASSERT_TRUE(query.prepare(
            QStringLiteral("INSERT INTO reqbar_tokens (token_id, allowed_hosts, ttl, base_url, title) VALUES (?, ?, ?, '', '')")));
        query.addBindValue(QStringLiteral("secret-%1").arg(ttl));
        query.addBindValue(hosts ? QVariant(QString::fromLatin1(hosts)) : QVariant(QVariant::String));
        query.addBindValue(ttl);
        ASSERT_TRUE(query.exec());
        query.clear();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("tokens-test"));
    }
    QString allowedHosts() const
    {
        const QString ini = QString::fromUtf8(readFile(site(QStringLiteral("etc/cfg/oxlen.ini"))));
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("(?m)^oxlen.allowed_hosts *= *\"?([^\"\\r\\n]*)\"?\\r?$")).match(ini);
        return m.hasMatch() ? m.captured(1) : QStringLiteral("<absent>");
    }

    QTemporaryDir _home;
    TestLogCapture _log;
    qint64 _now = Now;
};

typedef StandaloneFixture StandaloneLayoutTest;
typedef StandaloneFixture OxlenTokenTest;
typedef StandaloneFixture StandaloneUpkeepTest;

TEST_F(StandaloneLayoutTest, SiteIsLaidOutOnceFromTheEmbeddedResources)
{
    EXPECT_TRUE(KovoServerInfo::IsRunningOnAzure());
    EXPECT_EQ(KovoServerInfo().getRoot(), _home.filePath(QStringLiteral("data/oxlen")));
    StandaloneConfigMaker* maker = StandaloneConfigMaker::instance();
    EXPECT_FALSE(maker->isExists());
    maker->createDirectoryLayoutIfNeeded();
    EXPECT_TRUE(maker->isExists());

    for (const char* dir : {"data", "data/db", "data/plugins", "etc", "etc/cfg", "share", "share/scripts", "tmp"})
        EXPECT_TRUE(QFileInfo(site(QLatin1String(dir))).isDir()) << dir;
    for (const char* name :
         {"reqbar_header.html", "reqbar_footer.html", "DirectiveWriter.php", "OxlenDbCleanup.php", "OxlenToken.php"})
        EXPECT_EQ(readFile(site(QStringLiteral("share/scripts/") + QLatin1String(name))),
                  readFile(source(QStringLiteral("standalone/") + QLatin1String(name))))
            << name;
    EXPECT_EQ(readFile(site(QStringLiteral("etc/kovo_database.ini"))),
              QByteArray("kovo.database.type=SQLITE\nkovo.database.name=\nkovo.database.host_name=\n"
                         "kovo.database.port=3306\nkovo.database.user=\nkovo.database.password=\n"));

    const QByteArray gui = readFile(site(QStringLiteral("etc/ks_ui.ini")));
    EXPECT_TRUE(gui.contains("[bootstrap]"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("(?m)^kovo_gui.completed *= *\"?true\"?$"))
                    .match(QString::fromUtf8(gui))
                    .hasMatch())
        << gui.constData();
    EXPECT_FALSE(gui.contains(';')) << "written section by section, without comments";

    const QByteArray oxlen = readFile(site(QStringLiteral("etc/cfg/oxlen.ini")));
    EXPECT_TRUE(oxlen.contains("; Folder of the toolbar's inspection extensions"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("(?m)^oxlen.extensions_dir *= *\"%1\"\\r?$")
                                       .arg(QRegularExpression::escape(site(QStringLiteral("data/oxlen/extensions")))))
                    .match(QString::fromUtf8(oxlen))
                    .hasMatch())
        << oxlen.constData();

    // A finished layout is never repeated, even with its other files gone.
    QFile::remove(site(QStringLiteral("etc/ks_ui.ini")));
    maker->createDirectoryLayoutIfNeeded();
    EXPECT_FALSE(QFile::exists(site(QStringLiteral("etc/ks_ui.ini"))));
}

TEST_F(StandaloneLayoutTest, DatabasesAreMadeWhenMissingOrEmpty)
{
    StandaloneConfigMaker* maker = StandaloneConfigMaker::instance();
    maker->createDirectoryLayoutIfNeeded();
    const QString reqbar = site(QStringLiteral("data/db/reqbar.db"));
    const QString gui = site(QStringLiteral("data/db/gui.db"));
    writeFile(gui, QByteArray()); // an empty file counts as missing
    maker->createDatabaseIfNeeded(_log.id());
    maker->createGUIDatabaseIfNeeded(_log.id());

    struct Count {
        QString file;
        const char* sql;
        int rows;
    };
    const Count counts[] = {
        {reqbar, "SELECT COUNT(*) FROM reqbar_user_agent", 12},
        {reqbar, "SELECT COUNT(*) FROM reqbar_tokens", 0},
        {reqbar, "SELECT COUNT(*) FROM reqbar_properties WHERE name = 'SCHEMA_VERSION'", 1},
        {gui, "SELECT COUNT(*) FROM GUI_AVAILABLE_LOGS", 28},
        {gui, "SELECT COUNT(*) FROM GUI_FILTERS", 6},
        {gui, "SELECT COUNT(*) FROM GUI_ACL_ROLES", 6},
        {gui, "SELECT COUNT(*) FROM GUI_ACL_RESOURCES", 115},
        {gui, "SELECT COUNT(*) FROM GUI_ACL_PRIVILEGES", 168},
        {gui, "SELECT COUNT(*) FROM GUI_ACL_PRIVILEGES WHERE allow = ''", 129},
        {gui, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'FILTERNAME_IDX1'", 1},
    };
    for (const Count& c : counts)
        EXPECT_EQ(scalar(c.file, QLatin1String(c.sql)).toInt(), c.rows) << c.sql;

    // The seeded web API key: 256 bits from the system's random source.
    const QString key = scalar(gui, QStringLiteral("SELECT HASH FROM GUI_WEBAPI_KEYS WHERE NAME = 'kovo-nca'")).toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(key).hasMatch()) << key.toStdString();
    QFile::remove(gui);
    maker->createGUIDatabaseIfNeeded(_log.id());
    EXPECT_NE(scalar(gui, QStringLiteral("SELECT HASH FROM GUI_WEBAPI_KEYS")).toString(), key);

    // A database that exists is left alone, whatever it holds.
    QFile::remove(reqbar);
    writeFile(reqbar, "not a database");
    maker->createDatabaseIfNeeded(_log.id());
    EXPECT_EQ(readFile(reqbar), QByteArray("not a database"));
    EXPECT_TRUE(_log.linesWith(QStringLiteral("ERROR")).isEmpty()) << _log.text().toStdString();
}

TEST_F(StandaloneLayoutTest, UnopenableDatabaseIsLogged)
{
    // No layout: the database directory is missing.
    StandaloneConfigMaker::instance()->createDatabaseIfNeeded(_log.id());
    EXPECT_EQ(_log.linesWith(QStringLiteral("OxlenAzureConfigMaker::createDatabaseIfNeeded (oxlen): Unable to connect "
                                            "to sqlite database: "))
                  .size(),
              1)
        << _log.text().toStdString();
}

TEST_F(OxlenTokenTest, ValidTokensAreTheUnexpiredRows)
{
    makeSite();
    addToken("a.example", Now);        // expires this very second
    addToken("", Now + 1);            // one empty host
    addToken("b.example, c.example", Now + 3600);
    addToken(nullptr, Now + 60);      // NULL hosts read as empty
    const OxlenToken::List_t tokens = OxlenToken::loadValidTokens(_log.id(), Now);
    ASSERT_EQ(tokens.size(), 3u);
    auto it = tokens.begin();
    EXPECT_EQ((*it)->getAllowedHostsAsList(), QList<QByteArray>{QByteArray()});
    EXPECT_EQ((*it)->getTtl(), Now + 1);
    ++it;
    EXPECT_EQ((*it)->getAllowedHostsAsList(), (QList<QByteArray>{"b.example", " c.example"}));
    EXPECT_EQ((*it)->getTokenId(), QByteArray("secret-") + QByteArray::number(Now + 3600));
    ++it;
    EXPECT_TRUE((*it)->getAllowedHosts().isEmpty());
    EXPECT_FALSE(_log.text().contains(QStringLiteral("secret-"))) << "token values are never logged";
    EXPECT_TRUE(_log.linesWith(QStringLiteral("ERROR")).isEmpty());
}

TEST_F(OxlenTokenTest, UnreadableDatabaseGivesNoTokens)
{
    EXPECT_TRUE(OxlenToken::loadValidTokens(_log.id(), Now).empty());
    QDir().mkpath(site(QStringLiteral("data/db")));
    writeFile(site(QStringLiteral("data/db/reqbar.db")), QByteArray());
    EXPECT_TRUE(OxlenToken::loadValidTokens(_log.id(), Now).empty());
    EXPECT_EQ(_log.linesWith(QStringLiteral("Error while loading OxlenTokens from the database:")).size(), 2);
}

TEST_F(StandaloneUpkeepTest, TokensRefreshTheAllowedHostsOncePerMinute)
{
    makeSite();
    statistics_globals.reqbar_globals.enable = 1;
    addToken("b.example,a.example", Now + 3600);
    StandaloneManager& manager = StandaloneManager::get();
    manager.updateTokens(_log.id());
    EXPECT_EQ(allowedHosts(), QString()) << "only the selective mode reads tokens";
    EXPECT_FALSE(QFile::exists(site(QStringLiteral("tmp/tokens"))));

    statistics_globals.reqbar_globals.enable = 2;
    addToken("c.example,a.example", Now + 3600);
    manager.updateTokens(_log.id());
    EXPECT_EQ(allowedHosts(), QStringLiteral("a.example,b.example,c.example"));
    EXPECT_EQ(statistics_globals.reqbar_globals.allowed_hosts, QStringLiteral("a.example,b.example,c.example"));
    EXPECT_TRUE(readFile(site(QStringLiteral("etc/cfg/oxlen.ini"))).contains("; Comma-separated hosts"))
        << "comments stay";

    // Within the minute nothing is read; after it, the refresh runs again.
    addToken("d.example", Now + 3600);
    _now = Now + 59;
    manager.updateTokens(_log.id());
    EXPECT_EQ(allowedHosts(), QStringLiteral("a.example,b.example,c.example"));
    _now = Now + 60;
    manager.updateTokens(_log.id());
    EXPECT_EQ(allowedHosts(), QStringLiteral("a.example,b.example,c.example,d.example"));
    EXPECT_EQ(readFile(site(QStringLiteral("tmp/tokens"))), QByteArray::number(Now + 60)) << "the refresh renews the stamp";
    _now = Now + 100;
    manager.updateTokens(_log.id());
    EXPECT_EQ(_log.linesWith(QStringLiteral("Loading valid tokens")).size(), 2);

    // Expired tokens: the stored value becomes empty, in the file and in memory.
    _now = Now + 7200;
    manager.updateTokens(_log.id());
    EXPECT_EQ(allowedHosts(), QString());
    EXPECT_EQ(statistics_globals.reqbar_globals.allowed_hosts, QString());

    // Without the toolbar ini file only the value in memory changes.
    QFile::remove(site(QStringLiteral("etc/cfg/oxlen.ini")));
    addToken("e.example", Now + 9000);
    _now = Now + 7300;
    manager.updateTokens(_log.id());
    EXPECT_EQ(statistics_globals.reqbar_globals.allowed_hosts, QStringLiteral("e.example"));
    EXPECT_FALSE(QFile::exists(site(QStringLiteral("etc/cfg/oxlen.ini"))));
}

TEST_F(StandaloneUpkeepTest, StampsReadAsNumbersOrZero)
{
    makeSite();
    statistics_globals.reqbar_globals.enable = 2;
    addToken("a.example", Now + 3600);
    StandaloneManager& manager = StandaloneManager::get();
    struct Case {
        const char* name;
        QByteArray stamp;
        bool refreshed;
    };
    const Case cases[] = {
        {"59 s ago", QByteArray::number(Now - 59), false},
        {"60 s ago", QByteArray::number(Now - 60), true},
        {"in the future", QByteArray::number(Now + 500), false},
        {"letters", "soon", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int loads = _log.linesWith(QStringLiteral("Loading valid tokens")).size();
        writeFile(site(QStringLiteral("tmp/tokens")), c.stamp);
        manager.updateTokens(_log.id());
        EXPECT_EQ(_log.linesWith(QStringLiteral("Loading valid tokens")).size() - loads, c.refreshed ? 1 : 0);
    }
    EXPECT_EQ(allowedHosts(), QStringLiteral("a.example"));
}

class CleanupFixture : public StandaloneFixture
{
protected:
    void SetUp() override
    {
        StandaloneFixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(_bin.isValid());
        // A stand-in for the PHP command line: records its arguments, exits with the chosen code.
        const QString php = _bin.filePath(QStringLiteral("php.exe"));
        writeFile(php, "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$(dirname \"$0\")/calls\"\necho >> \"$(dirname \"$0\")/calls\"\n"
                       "echo out-text; echo err-text >&2\nexit \"${PHP_STANDIN_EXIT:-0}\"\n");
        QFile(php).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        _path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(_bin.path()) + ":" + _path);
    }
    void TearDown() override
    {
        qputenv("PATH", _path);
        qunsetenv("PHP_STANDIN_EXIT");
        StandaloneFixture::TearDown();
    }
    QStringList calls() const
    {
        const QString text = QString::fromUtf8(readFile(_bin.filePath(QStringLiteral("calls"))));
        return text == QLatin1String("<missing>") ? QStringList() : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QTemporaryDir _bin;
    QByteArray _path;
};

TEST_F(CleanupFixture, CleanupRunsHourlyAndRenewsItsStamp)
{
    makeSite();
    StandaloneManager& manager = StandaloneManager::get();
    manager.cleanupDatabase(_log.id());
    EXPECT_TRUE(calls().isEmpty()) << "a fresh site only starts its hour";
    EXPECT_EQ(readFile(site(QStringLiteral("tmp/cleanup"))), QByteArray::number(Now));

    _now = Now + 3599;
    manager.cleanupDatabase(_log.id());
    EXPECT_TRUE(calls().isEmpty());
    _now = Now + 3600;
    manager.cleanupDatabase(_log.id());
    ASSERT_EQ(calls().size(), 1);
    EXPECT_EQ(calls()[0], site(QStringLiteral("share/scripts/OxlenDbCleanup.php")) + QStringLiteral("|DATABASE|"));
    EXPECT_EQ(readFile(site(QStringLiteral("tmp/cleanup"))), QByteArray::number(Now + 3600));
    EXPECT_TRUE(_log.linesWith(QStringLiteral("Cleanup completed")).isEmpty());

    qputenv("PHP_STANDIN_EXIT", "3");
    _now = Now + 7201;
    manager.cleanupDatabase(_log.id());
    ASSERT_EQ(calls().size(), 2);
    EXPECT_EQ(_log.linesWith(QStringLiteral("Cleanup completed with exit code: 3")).size(), 1);
    EXPECT_EQ(_log.linesWith(QStringLiteral("Stdout: out-text")).size(), 1);
    EXPECT_EQ(_log.linesWith(QStringLiteral("Stderr: err-text")).size(), 1);
    EXPECT_EQ(readFile(site(QStringLiteral("tmp/cleanup"))), QByteArray::number(Now + 7201));
}

TEST_F(CleanupFixture, StandaloneModeOffTheCloudHostCleansItsOwnRoot)
{
    KovoServerInfo::setCloudHostHome(QString());
    const QString root = _home.filePath(QStringLiteral("my install"));
    QDir().mkpath(root + QStringLiteral("/tmp"));
    KovoServerInfo::setOxlenStandlone(true);
    KovoServerInfo::setDefaultRoot(root);
    StandaloneManager& manager = StandaloneManager::get();
    manager.cleanupDatabase(_log.id());
    _now = Now + 4000;
    manager.cleanupDatabase(_log.id());
    KovoServerInfo::setDefaultRoot(QString());
    ASSERT_EQ(calls().size(), 1);
    EXPECT_EQ(calls()[0], root + QStringLiteral("/share/scripts/OxlenDbCleanup.php|DATABASE|"))
        << "a root with a blank stays one argument";
}

} // namespace
