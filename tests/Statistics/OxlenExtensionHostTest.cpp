// Inspection extensions and route plugins through the request host: index
// files under the extensions directory create extensions whose traces run
// PHP callables and write storage rows; a fatal index file is put aside for
// the worker; action output is captured; route plugins under the data
// directory hand the request's route over.

#include "TestInstallation.h"
#include "TestKovoHost.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <iostream>

namespace {

typedef TestKovoHost::Result HostRun;

const char* const Browser = "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0";

// One installation serves the whole suite, as a static object; SetUp() clears what an earlier test
// may have left in it, so tests do not depend on their order.
class OxlenExtensionHost : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_install = new TestInstallation; }
    static void TearDownTestSuite()
    {
        delete s_install;
        s_install = nullptr;
    }

    // If the installation is not valid, the ASSERT ends SetUp() and the test body is not run.
    // Otherwise the extension and data directories are emptied and the ini files written before a
    // test starts the host.
    void SetUp() override
    {
        ASSERT_TRUE(_install.isValid());
        QDir(_install.path("ext")).removeRecursively();
        QDir(_install.path("data")).removeRecursively();
        QDir().mkpath(_install.path("ext"));
        QDir().mkpath(_install.path("data/plugins"));
        setOxlenIni("");
        _install.writeFile("etc/conf.d/url_scope.ini", "kovo_url_scope.enable=0\n");
        _install.writeFile("etc/conf.d/statistics.ini",
                           "kovo_statistics.log_verbosity_level=5\nkovo_statistics.enable=1\n");
        // Logs and the toolbar database go too, so that log(), apmLog() and rows() show what this
        // test's host run wrote.
        QFile::remove(_install.path("var/log/oxlen.log"));
        QFile::remove(_install.path("var/log/url_scope.log"));
        QFile::remove(_install.path("var/db/reqbar.db"));
    }

    // `extra` holds whole ini lines and follows the two base directives. Call this before run(),
    // since the host is pointed at these files when it starts.
    void setOxlenIni(const QByteArray& extra)
    {
        _install.writeFile("etc/conf.d/oxlen.ini", "oxlen.enable=1\noxlen.extensions_dir=" + _install.path("ext").toUtf8()
                                                       + "\n" + extra);
    }

    /// An extension's index file: its steps as JSON text.
    void writeIndex(const QString& extension, const QByteArray& steps)
    {
        // The extension's name is its folder: "shop" gives ext/shop/oxlen.php, below the directory
        // named by oxlen.extensions_dir.
        _install.writeFile("ext/" + extension + "/oxlen.php", steps);
    }

    QStringList options(const QStringList& defines = QStringList()) const
    {
        // The directories must agree with the rest of the fixture: log() and apmLog() read from
        // var/log, and SetUp() makes the plugins folder under data, not under var.
        QStringList o{"-z", KOVO_STATMOD_EXT, "--engine-version", "7.2", "--sapi", "apache2handler",
                      "-d", "kovo.conf_dir=" + _install.path("etc"), "-d", "kovo.ini_scandir=conf.d",
                      "-d", "kovo.log_dir=" + _install.path("var/log"), "-d", "kovo.install_dir=" + _install.root(),
                      "-d", "kovo.data_dir=" + _install.path("data"),
                      "-d", "kovo_statistics.log_verbosity_level=5"};
        // An entry is one "name=value" text and gets its own -d.
        for (const QString& d : defines)
            o << "-d" << d;
        return o;
    }

    /// A browser's page request running `script` (a JSON array text), as
    /// the JSON text of one request object.
    static QByteArray request(const QByteArray& script, const QByteArray& extra = QByteArray())
    {
        // `extra` lands inside the headers object right after "Accept", so it must begin with a
        // comma, as in `, "X-A": "1"`. Neither argument is escaped; both must already be valid
        // JSON text.
        return "{\"uri\": \"/shop/cart.php\", \"headers\": {\"Host\": \"shop.example\", \"User-Agent\": \""
               + QByteArray(Browser) + "\", \"Accept\": \"text/html\"" + extra + "}, \"script\": " + script + "}";
    }

    HostRun run(const QList<QByteArray>& requests, const QStringList& opts)
    {
        QByteArray text = "{\"requests\": [";
        // The separator goes before each request but the first: A and B give {"requests": [A, B]},
        // and an empty list gives {"requests": []}.
        for (int i = 0; i < requests.size(); ++i)
            text += (i ? ", " : "") + requests.at(i);
        text += "]}";
        HostRun r = TestKovoHost::runText(text, opts);
        // EXPECT, not ASSERT, because ASSERT cannot leave a function that returns a value; the
        // caller gets the result even after a failure.
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        return r;
    }

    QByteArray log() const { return _install.readFile("var/log/oxlen.log"); }
    QByteArray apmLog() const { return _install.readFile("var/log/url_scope.log"); }

    /// Rows of one query on the toolbar database, each as "a|b|c".
    QStringList rows(const QString& sql) const
    {
        QStringList found;
        const QString path = _install.path("var/db/reqbar.db");
        // No file means no rows. Without this check, opening the database would create an empty
        // one and the query would fail on the missing table.
        if (!QFile::exists(path))
            return found;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "oxlen-test");
            db.setDatabaseName(path);
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(sql)) << sql.toStdString();
            while (q.next()) {
                QStringList cols;
                // A NULL column becomes an empty text, so the values a, NULL, c give "a||c". A '|'
                // inside a value is not escaped.
                for (int i = 0; i < q.record().count(); ++i)
                    cols << q.value(i).toString();
                found << cols.join('|');
            }
        }
        // Removed after the block has destroyed `db` and `q`, which frees the fixed connection
        // name for the next call.
        QSqlDatabase::removeDatabase("oxlen-test");
        return found;
    }
    QStringList storage() const
    {
        return rows("select namespace, data_type, row_index, serialized_data from reqbar_user_data order by id");
    }

    static TestInstallation* s_install;
    // Bound when a test's fixture object is built; gtest has run SetUpTestSuite() by then, so the
    // pointer is set.
    TestInstallation& _install = *s_install;
};

TestInstallation* OxlenExtensionHost::s_install = nullptr;

TEST_F(OxlenExtensionHost, IndexFileTracesAFunctionAndWritesStorageRows)
{
    // "as" names the created object and "on" refers to it, so the creating step comes first. The
    // first closure notes the entry into checkout; the second reads the return value and puts an
    // order into the storage. The last step writes rows by a static call, without any trace.
    writeIndex("shop", R"([
      {"new": "OxlenExtension", "args": ["shop", true], "as": "ext"},
      {"call": "traceFunction", "on": "ext", "use_result": true, "args": ["checkout",
        {"$closure": [{"note": "enter"}, {"read": "ctx", "key": "functionName"}], "params": ["ctx", "storage"]},
        {"$closure": [{"read": "ctx", "key": "returnValue"},
                      {"set": "storage", "key": "orders", "value": {"o1": {"total": 5}}}],
         "params": ["ctx", "storage"]}]},
      {"call": "OxlenExtension::write", "static": true, "use_result": true,
       "args": ["direct", {"carts": {"c1": "full", "7": "empty"}}]}
    ])");
    // The request calls checkout(3), whose body returns 42: that is the returnValue the second
    // closure reads.
    const HostRun r = run({request(R"([{"call": "checkout", "args": [3], "body": [{"return": 42}], "use_result": true}])")},
                          options());
    std::cout << r.output["requests"].toArray().at(0).toObject()["record"].toArray().size() << std::endl;
    std::cout << QJsonDocument(r.record).toJson().constData() << std::endl;
    std::cout << log().constData() << std::endl;
    for (const QString& s : storage())
        std::cout << s.toStdString() << std::endl;
}

} // namespace
