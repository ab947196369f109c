#ifndef BLUEPRINTFIXTURE_H
#define BLUEPRINTFIXTURE_H

// A node with two PHP versions for blueprint tests: the installation laid out
// by the install step, PHP 8.1 and 8.2 each with a php.ini, a conf.d file, the
// extension map and the real php8.2 command line behind bin/php; 8.2 active and
// served by PHP's built-in server as the internal web server; the node
// database an SQLite file made by the shipped schema script or, built with
// KOVO_TEST_MARIADB, a private MariaDB schema made by the MySQL one.
#include "KDb.h"
#include "KDbConnection.h"
#include "NCACommonDirectives.h"
#include "NCAConfig.h"
#include "NCADirectives.h"
#include "NCAExtensionsData.h"
#include "NCALog.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestMariaDb.h"
#include "TestPhpServer.h"
#include "TestSqlScript.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// Readable failures for texts and lists of texts.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

class BlueprintFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        ASSERT_TRUE(php.isReady()) << "php -S did not start";
        previousLog = NCA_LOG;
        const QString cli = QStandardPaths::findExecutable(QStringLiteral("php8.2"));
        ASSERT_FALSE(cli.isEmpty()) << "php8.2 is not installed";
        QFile mapFile(TestInstallation::sourceDir() + QStringLiteral("/tests/daemons/nca/data/kovo_extensions_map.json"));
        ASSERT_TRUE(mapFile.open(QIODevice::ReadOnly));
        const QByteArray map = mapFile.readAll();
        for (const char* v : {"8.1", "8.2"}) {
            const QString version = QLatin1String(v);
            ASSERT_TRUE(QDir().mkpath(install.path(QStringLiteral("php/%1/bin").arg(version))));
            ASSERT_TRUE(QDir().mkpath(install.path(QStringLiteral("php/%1/lib").arg(version))));
            ASSERT_TRUE(QFile::link(cli, install.path(QStringLiteral("php/%1/bin/php").arg(version))));
            install.writeFile(QStringLiteral("php/%1/share/kovo_extensions_map.json").arg(version), map);
            install.writeFile(QStringLiteral("php/%1/etc/php.ini").arg(version),
                              "; the version's php.ini\n"
                              "memory_limit = 77M\n"
                              "display_errors = Off\n"
                              "extension = curl.so\n"
                              "kovo.node_id = 3\n"
                              "[Session]\n"
                              "session.name = KSESS\n");
            install.writeFile(QStringLiteral("php/%1/etc/conf.d/curl.ini").arg(version),
                              "extension=curl.so\ncurl.cainfo = \"/x/ca.pem\"\nmemory_limit = 64M\n");
        }
        ASSERT_TRUE(QFile::link(install.path(QStringLiteral("php/8.2")), install.path(QStringLiteral("php/active"))));
        ASSERT_TRUE(QFile::link(TestInstallation::sourceDir() + QStringLiteral("/tests/support/php/DuduVizaza"),
                                install.path(QStringLiteral("DuduVizaza"))));
        // Files the product scanner must pass over, and a secret it must not store.
        install.writeFile(QStringLiteral("etc/php.ini"), "only_in_product_php_ini = 1\n");
        install.writeFile(QStringLiteral("etc/java_bridge_server.ini"), "jb.port = 1\n");
        appendTo(QStringLiteral("etc/kovo_database.ini"), "kovo.database.password=s3cret\n");
        appendTo(QStringLiteral("etc/taskd.ini"), "kovo_jobqueue.execute_jobs=1\n");

        config = NCAConfig(install.path(QStringLiteral("etc/nca.ini")));
        ASSERT_TRUE(config.loadINISettings());
        // The daemon's stream as the configuration set it up is replaced by the capture.
        NCA_LOG = log.id();
        config._userWebServerIp = QStringLiteral("127.0.0.1");
        config._userWebServerPort = php.port();
        NCACommonDirectives::initialize(config);
        NCADirectives::reloadableDirectivesSet.clear();

        NCAPHPExtensionsData& active = NCAExtensionsData::get(QStringLiteral("8.2"));
        active.load(install.path(QStringLiteral("php/8.2/share/kovo_extensions_map.json")), install.root(),
                    config.getCondDir(), QStringLiteral("8.2"));
        NCAExtensionsData::_activePHPVersion = QStringLiteral("8.2");
        details[QStringLiteral("8.2")] = active.directives;

#ifdef KOVO_TEST_MARIADB
        maria.reset(new TestMariaDb);
        ASSERT_TRUE(maria->isAvailable()) << "the MariaDb fixture did not start";
        ASSERT_TRUE(db.initMySQL(maria->host(), maria->user(), maria->password(), maria->database(),
                                 uint(maria->port()), QString()));
        const QString script = QStringLiteral("share/nca_mysql_create_schema.sql");
#else
        ASSERT_TRUE(db.initSqlite(install.path(QStringLiteral("var/db/nca.db")), QString()));
        const QString script = QStringLiteral("share/nca_sqlite_create_schema.sql");
#endif
        conn = db.getTemporaryConnection();
        ASSERT_TRUE(conn);
        QSqlDatabase handle = conn->getDatabase();
        QString error;
        ASSERT_TRUE(TestSqlScript::run(handle, install.path(script), &error)) << error.toStdString();
    }
    void TearDown() override { NCA_LOG = previousLog; }

    void appendTo(const QString& relative, const QByteArray& text)
    {
        install.writeFile(relative, install.readFile(relative) + "\n" + text);
    }
    /// The running values the internal web server reports for the active version.
    void serveRunningValues(const QByteArray& json)
    {
        php.control(QStringLiteral("nca_print_directives"), QStringLiteral("body"), json);
    }
    void seed(bool update, const QString& version = QStringLiteral("8.2"))
    {
        NCACommonDirectives::saveCommonDirectivesToDb(conn, config, details, update, version);
    }
    /// Rows of a name whose ini file ends in `file`.
    QList<NCADirectives> rowsOf(const QString& name, const QString& file = QString())
    {
        QList<NCADirectives> result;
        for (const NCADirectives& row : NCADirectives::loadAll(conn))
            if (row.name == name && (file.isEmpty() || row.iniFile.endsWith(file)))
                result << row;
        return result;
    }
    QString path(const QString& relative) const { return QDir::toNativeSeparators(install.path(relative)); }

    int argc = 0;
    QCoreApplication app{argc, nullptr};
    TestInstallation install;
    TestPhpServer php;
    TestLogCapture log;
    KDebug::StreamId previousLog = KDebug::STDERR;
    NCAConfig config{QString()};
    QMap<QString, QMap<QString, NCADirectiveDetails>> details;
    std::unique_ptr<TestMariaDb> maria;
    KDb db;
    KDbConnectionPtr conn;
};

#endif // BLUEPRINTFIXTURE_H
