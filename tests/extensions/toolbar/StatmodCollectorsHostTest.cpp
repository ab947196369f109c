// The statistics extension's collectors through the request host: PHP errors
// with their silence mark and backtraces, errors a user handler took, the
// superglobal and session samples, the request body and headers (secrets
// masked), function statistics, exceptions and file and network time, as the
// toolbar store writes them.

#include "SwitchWords.h"
#include "TestInstallation.h"
#include "TestKovoHost.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

typedef TestKovoHost::Result HostRun;
typedef QList<QVariantList> Rows;

const char* const Page = "<html><head><title>Shop</title></head><body><p>Cart</p></body></html>";

QJsonObject echo(const QString& text)
{
    return QJsonObject{{"echo", text}};
}

QJsonObject error(const char* level, const char* message)
{
    return QJsonObject{{"error", level}, {"message", message}};
}

QJsonObject call(const char* name, const QJsonArray& args = QJsonArray())
{
    return QJsonObject{{"call", name}, {"args", args}};
}

class StatmodCollectorsHost : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_install = new TestInstallation; }
    static void TearDownTestSuite()
    {
        delete s_install;
        s_install = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(_install.isValid());
        setOxlenIni("");
        _install.writeFile("etc/conf.d/url_scope.ini", "kovo_url_scope.enable=0\n");
        _install.writeFile("etc/conf.d/statistics.ini",
                           "kovo_statistics.log_verbosity_level=5\nkovo_statistics.enable=1\n");
        QFile::remove(_install.path("var/db/reqbar.db"));
        QFile::remove(_install.path("var/log/oxlen.log"));
    }

    void setOxlenIni(const QByteArray& extra)
    {
        _install.writeFile("etc/conf.d/oxlen.ini", "oxlen.enable=1\n" + extra);
    }

    QStringList options() const
    {
        // The global privacy masking off: secrets must not be kept in the clear all the same.
        return {"-d", "kovo.enable_privacy=0", "-z", KOVO_STATMOD_EXT, "--engine-version", "7.2", "--sapi", "apache2handler",
                "-d", "kovo.conf_dir=" + _install.path("etc"), "-d", "kovo.ini_scandir=conf.d",
                "-d", "kovo.log_dir=" + _install.path("var/log"), "-d", "kovo.install_dir=" + _install.root()};
    }

    static QJsonObject request(const QJsonArray& script)
    {
        QJsonArray all = script;
        all.append(echo(Page));
        return QJsonObject{{"uri", "/shop/cart.php"},
                           {"headers", QJsonObject{{"Host", "shop.example"},
                                                   {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"},
                                                   {"Accept", "text/html"}}},
                           {"script", all}};
    }

    HostRun run(const QJsonObject& req)
    {
        HostRun r = TestKovoHost::run(QJsonArray{req}, options());
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        return r;
    }

    /// The rows of a query on the toolbar database.
    Rows rows(const QString& sql) const
    {
        Rows out;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "collectors-test");
            db.setDatabaseName(_install.path("var/db/reqbar.db"));
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(sql)) << sql.toUtf8().constData();
            while (q.next()) {
                QVariantList row;
                for (int i = 0; i < q.record().count(); ++i)
                    row << q.value(i);
                out << row;
            }
        }
        QSqlDatabase::removeDatabase("collectors-test");
        return out;
    }

    QByteArray superGlobal(const char* name, const char* sample) const
    {
        const Rows r = rows(QStringLiteral("select data from reqbar_superglobals_data where sg_name = '%1' and "
                                           "sample_type = '%2'")
                                .arg(QLatin1String(name), QLatin1String(sample)));
        return r.isEmpty() ? QByteArray() : r[0][0].toByteArray();
    }

    static TestInstallation* s_install;
    TestInstallation& _install = *s_install;
};

TestInstallation* StatmodCollectorsHost::s_install = nullptr;

TEST_F(StatmodCollectorsHost, ErrorsAreRecordedWithTheSilenceMarkAndABacktraceUpToTheLimit)
{
    const QJsonArray script{
        error("E_WARNING", "plain"), QJsonObject{{"silence", QJsonArray{error("E_NOTICE", "quiet")}}},
        QJsonObject{{"call", "helper"}, {"body", QJsonArray{error("E_WARNING", "inside")}}, {"file", "/app/lib.php"}},
        error("E_WARNING", "fourth")};
    const struct {
        const char* name;
        QByteArray ini;
        int recorded;
        bool backtraces;
    } cases[] = {
        {"defaults", "", 4, true},
        {"without backtraces for errors", "oxlen.collect_backtrace.errors_warnings=0\n", 4, false},
        {"limit of three", "oxlen.max_number_log_entries=3\n", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        setOxlenIni(c.ini);
        const HostRun r = run(request(script));
        // The engine's own handling is unchanged: every error reached it.
        EXPECT_EQ(r.events("error").size(), 4);
        const Rows log = rows("select message, silenced, backtrace_id from reqbar_log_entries order by sequence_id");
        ASSERT_EQ(log.size(), c.recorded);
        const char* messages[] = {"plain", "quiet", "inside", "fourth"};
        for (int i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i][0].toString(), QLatin1String(messages[i]));
            EXPECT_EQ(log[i][1].toInt(), i == 1 ? 1 : 0) << messages[i];
            EXPECT_EQ(log[i][2].toLongLong() > 0, c.backtraces) << messages[i];
        }
        if (c.backtraces) {
            const Rows bt = rows("select b.backtrace from reqbar_log_entries l join reqbar_backtrace b "
                                 "on b.id = l.backtrace_id where l.message = 'inside'");
            ASSERT_EQ(bt.size(), 1);
            EXPECT_TRUE(bt[0][0].toString().contains("helper")) << bt[0][0].toString().toUtf8().constData();
        }
    }
}

// kovo.enable_privacy in the installation's global directives file as the
// toolbar takes its words: the password argument of a function the
// installed list names stays out of the stored backtrace while privacy is on.
TEST_F(StatmodCollectorsHost, PrivacyInTheGlobalFileIsTakenAsItsWordSays)
{
    // The suite's installation is shared: its global file is put back.
    struct Restore {
        TestInstallation& install;
        const QByteArray text;
        ~Restore() { install.writeFile("etc/KovoGlobalDirectives.ini", text); }
    } restore{_install, _install.readFile("etc/KovoGlobalDirectives.ini")};
    const QJsonArray script{QJsonObject{{"call", "password_verify"},
                                        {"args", QJsonArray{"hunter2", "$2y$10$digest"}},
                                        {"file", "/app/login.php"},
                                        {"body", QJsonArray{error("E_WARNING", "inside")}}}};
    for (const SwitchWord& word : switchWords()) {
        SCOPED_TRACE(word.written.constData());
        SetUp();
        _install.setGlobalDirective("kovo.enable_privacy", word.written);
        run(request(script));
        const Rows bt = rows("select b.backtrace from reqbar_log_entries l join reqbar_backtrace b "
                             "on b.id = l.backtrace_id where l.message = 'inside'");
        ASSERT_EQ(bt.size(), 1);
        const QString backtrace = bt[0][0].toString();
        EXPECT_TRUE(backtrace.contains("password_verify")) << backtrace.toStdString();
        EXPECT_EQ(backtrace.contains("hunter2"), !word.privacy) << backtrace.toStdString();
    }
}

TEST_F(StatmodCollectorsHost, EachRequestOfAWorkerShowsOnlyItsOwnErrors)
{
    const HostRun r = TestKovoHost::run(QJsonArray{request({error("E_WARNING", "first page")}),
                                                   request({error("E_NOTICE", "second page")})},
                                        options());
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    const Rows log = rows("select r.id, l.message from reqbar_requests r left join reqbar_log_entries l "
                          "on l.request_id = r.id order by r.id, l.sequence_id");
    ASSERT_EQ(log.size(), 2);
    EXPECT_NE(log[0][0], log[1][0]);
    EXPECT_EQ(log[0][1].toString(), QStringLiteral("first page"));
    EXPECT_EQ(log[1][1].toString(), QStringLiteral("second page"));
}

TEST_F(StatmodCollectorsHost, ErrorsAUserHandlerTookAreRecordedOnce)
{
    const struct {
        const char* name;
        QJsonArray handlerBody;
        int recorded;
    } cases[] = {
        {"handled", QJsonArray{QJsonObject{{"return", true}}}, 1},
        {"handled without a result", QJsonArray{}, 1},
        // The engine reports it then, and its callback records it.
        {"refused with false", QJsonArray{QJsonObject{{"return", false}}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const QJsonArray script{
            QJsonObject{{"function", "onError"}, {"params", 4}, {"body", c.handlerBody}},
            call("set_error_handler", QJsonArray{"onError"}),
            QJsonObject{{"error", "E_USER_WARNING"}, {"message", "disk nearly full"}, {"file", "/app/disk.php"}}};
        run(request(script));
        const Rows log = rows("select message, filename from reqbar_log_entries");
        ASSERT_EQ(log.size(), c.recorded);
        EXPECT_EQ(log[0][0].toString(), QStringLiteral("disk nearly full"));
    }
}

TEST_F(StatmodCollectorsHost, UserHandlersAreWatchedByNameMethodOrClosure)
{
    const QJsonArray handled{QJsonObject{{"return", true}}};
    const struct {
        const char* name;
        QJsonArray define;
        QJsonValue handler;
    } cases[] = {
        {"static method as an array",
         {QJsonObject{{"function", "handle"}, {"class", "Logger"}, {"params", 4}, {"body", handled}}},
         QJsonArray{"Logger", "handle"}},
        {"method as text",
         {QJsonObject{{"function", "handle"}, {"class", "Logger"}, {"params", 4}, {"body", handled}}},
         "Logger::handle"},
        {"closure", {}, QJsonObject{{"$closure", handled}, {"def_line", 40}, {"file", "/app/boot.php"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        QJsonArray script = c.define;
        QJsonArray args;
        args.append(c.handler);
        script.append(call("set_error_handler", args));
        script.append(QJsonObject{{"error", "E_USER_NOTICE"}, {"message", "cache cold"}});
        run(request(script));
        const Rows log = rows("select message from reqbar_log_entries");
        ASSERT_EQ(log.size(), 1);
        EXPECT_EQ(log[0][0].toString(), QStringLiteral("cache cold"));
    }
}

TEST_F(StatmodCollectorsHost, SamplesBodyAndHeadersKeepNoSecretInTheClear)
{
    QJsonObject req = request({QJsonObject{{"header", "Set-Cookie: added=yes; path=/"}},
                               QJsonObject{{"header", "Set-Cookie: theme=deleted; expires=Thu, 01 Jan 1970 00:00:00 GMT"}}});
    req.insert("method", "POST");
    req.insert("uri", "/shop/cart.php?item=7");
    req.insert("body", "user=bob&password=hunter2&note=hello");
    QJsonObject headers = req.value("headers").toObject();
    headers.insert("Authorization", "Basic Ym9iOmh1bnRlcjI=");
    headers.insert("X-Forwarded-For", "10.1.2.3");
    req.insert("headers", headers);
    req.insert("cookies", QJsonObject{{"PHPSESSID", "sess-secret-id"}, {"theme", "dark"}});
    req.insert("env", QJsonObject{{"DB_PASSWORD", "env-secret"}});
    run(req);

    const Rows names = rows("select sg_name || '/' || sample_type from reqbar_superglobals_data order by id");
    QStringList got;
    for (const QVariantList& row : names)
        got << row[0].toString();
    EXPECT_EQ(got, (QStringList{"_SERVER/start", "_GET/start", "_REQUEST/start", "_COOKIE/start", "_FILES/start",
                                "_POST/start", "_COOKIE/end"}));

    const QByteArray all = rows("select group_concat(data, '|') from reqbar_superglobals_data")[0][0].toByteArray();
    for (const char* secret : {"hunter2", "Ym9iOmh1bnRlcjI", "sess-secret-id", "env-secret"})
        EXPECT_FALSE(all.contains(secret)) << secret;
    EXPECT_TRUE(superGlobal("_GET", "start").contains("item")) << superGlobal("_GET", "start").constData();
    EXPECT_TRUE(superGlobal("_POST", "start").contains("bob"));
    // An empty one is stored as the serializer writes it.
    EXPECT_EQ(superGlobal("_FILES", "start"), QByteArray("a:0:{}"));

    // The response's cookie changes show in the end sample only.
    EXPECT_FALSE(superGlobal("_COOKIE", "start").contains("added"));
    EXPECT_TRUE(superGlobal("_COOKIE", "end").contains("s:5:\"added\";s:3:\"yes\";"))
        << superGlobal("_COOKIE", "end").constData();
    EXPECT_TRUE(superGlobal("_COOKIE", "start").contains("theme"));
    EXPECT_FALSE(superGlobal("_COOKIE", "end").contains("theme"));

    const Rows request = rows("select http_raw_post_data, request_headers from reqbar_requests");
    ASSERT_EQ(request.size(), 1);
    const QByteArray body = request[0][0].toByteArray();
    EXPECT_TRUE(body.startsWith("user=bob&password=")) << body.constData();
    EXPECT_TRUE(body.endsWith("&note=hello")) << body.constData();
    EXPECT_FALSE(body.contains("hunter2")) << body.constData();
    const QByteArray lines = request[0][1].toByteArray();
    EXPECT_TRUE(lines.contains("X-Forwarded-For: 10.1.2.3\r\n")) << lines.constData();
    EXPECT_TRUE(lines.contains("Authorization: ****\r\n")) << lines.constData();
    EXPECT_TRUE(lines.contains("Host: shop.example\r\n")) << lines.constData();
    EXPECT_FALSE(lines.contains("sess-secret-id"));
}

TEST_F(StatmodCollectorsHost, SessionSamplesAtStartAndBeforeTheWrite)
{
    const QJsonArray script{QJsonObject{{"session_start", true}},
                            QJsonObject{{"set", "_SESSION"}, {"key", "cart"}, {"value", "three items"}},
                            QJsonObject{{"set", "_SESSION"}, {"key", "password"}, {"value", "hunter2"}},
                            call("session_write_close")};
    run(request(script));
    EXPECT_EQ(superGlobal("_SESSION", "start"), QByteArray("a:0:{}"));
    const QByteArray end = superGlobal("_SESSION", "end");
    EXPECT_TRUE(end.contains("three items")) << end.constData();
    EXPECT_FALSE(end.contains("hunter2")) << end.constData();
}

TEST_F(StatmodCollectorsHost, FunctionStatisticsExceptionsAndFileAndNetworkTime)
{
    const QJsonObject helper{{"call", "helper"}, {"file", "/app/lib.php"}, {"def_line", 10},
                             {"body", QJsonArray{QJsonObject{{"elapse_us", 300}}}}};
    const QJsonArray script{
        helper, helper,
        QJsonObject{{"try", QJsonArray{QJsonObject{{"throw", "RuntimeException"}, {"message", "out of stock"},
                                                   {"code", 42}}}},
                    {"catch", "RuntimeException"},
                    {"handler", QJsonArray{}}},
        call("imap_open", QJsonArray{"{mail.example:143}", "u", "p"}),
        QJsonObject{{"call", "open"}, {"class", "ZipArchive"}, {"args", QJsonArray{"/tmp/none.zip"}}}};
    QJsonObject req = request(script);
    req.insert("returns", QJsonObject{{"imap_open", QJsonObject{{"return", true}, {"$duration_ms", 7}}},
                                      {"ZipArchive::open", QJsonObject{{"return", true}, {"$duration_ms", 3}}}});
    run(req);

    const Rows helperRow =
        rows("select times_called, time_inclusive, filename, line from reqbar_functions_stats where function_name = "
             "'helper'");
    ASSERT_EQ(helperRow.size(), 1);
    EXPECT_EQ(helperRow[0][0].toInt(), 2);
    EXPECT_GE(helperRow[0][1].toLongLong(), 600);
    EXPECT_EQ(helperRow[0][2].toString(), QStringLiteral("/app/lib.php"));
    const Rows main = rows("select time_inclusive from reqbar_functions_stats where function_name = '{main}'");
    ASSERT_EQ(main.size(), 1);
    const Rows times = rows("select r.request_time, b.network_time, b.local_time from reqbar_requests r "
                            "join reqbar_processing_breakdown b on b.request_id = r.id");
    ASSERT_EQ(times.size(), 1);
    EXPECT_EQ(times[0][0].toLongLong(), main[0][0].toLongLong());
    // The 7 ms call is network time and the 3 ms one local: the upper bounds
    // stop short of the other call's share, so a misfiled call still shows,
    // and leave a loaded machine (or the sanitizers) their milliseconds.
    EXPECT_GE(times[0][1].toLongLong(), 7000);
    EXPECT_LT(times[0][1].toLongLong(), 10000);
    EXPECT_GE(times[0][2].toLongLong(), 3000);
    EXPECT_LT(times[0][2].toLongLong(), 7000);

    const Rows ex = rows("select e.class_type, e.exception_text, e.exception_code, b.backtrace from reqbar_exceptions e "
                         "left join reqbar_backtrace b on b.id = e.backtrace_id");
    ASSERT_EQ(ex.size(), 1);
    EXPECT_EQ(ex[0][0].toString(), QStringLiteral("RuntimeException"));
    EXPECT_EQ(ex[0][1].toString(), QStringLiteral("out of stock"));
    EXPECT_EQ(ex[0][2].toString(), QStringLiteral("42"));
    EXPECT_FALSE(ex[0][3].isNull());
}

/// A loopback TCP peer that answers each connection after a pause, so that
/// the client's read is network time of a known least length. Every wait is
/// bounded: a client that never comes ends the thread.
class SlowPeer
{
public:
    static constexpr int PauseMs = 20;

    explicit SlowPeer(int connections) : _connections(connections)
    {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(_fd, 4) != 0
            || getsockname(_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return;
        _port = ntohs(sa.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    ~SlowPeer()
    {
        if (_thread.joinable())
            _thread.join();
        if (_fd >= 0)
            close(_fd);
    }
    int port() const { return _port; }

private:
    void serve()
    {
        for (int i = 0; i < _connections; ++i) {
            pollfd p{_fd, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1)
                return;
            const int client = accept(_fd, nullptr, nullptr);
            if (client < 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(PauseMs));
            const char answer[] = "pong\n";
            (void)send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
            close(client);
        }
    }

    int _connections;
    int _fd = -1;
    int _port = 0;
    std::thread _thread;
};

TEST_F(StatmodCollectorsHost, StreamReadsAreTimedAsLocalOrNetworkAndTheTablesArePutBack)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("stock.txt");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(64 * 1024, 'x'));
    }
    for (bool breakdown : {true, false}) {
        SCOPED_TRACE(breakdown ? "breakdown on" : "breakdown off");
        SetUp();
        setOxlenIni(breakdown ? "" : "oxlen.collect_breakdown=0\n");
        SlowPeer peer(2);
        ASSERT_NE(peer.port(), 0);
        const QJsonArray script{
            QJsonObject{{"call", "fopen"}, {"args", QJsonArray{file, "r"}}, {"as", "f"}},
            QJsonObject{{"call", "fread"}, {"args", QJsonArray{QJsonObject{{"$var", "f"}}, 4}}, {"use_result", true}},
            QJsonObject{{"call", "fclose"}, {"args", QJsonArray{QJsonObject{{"$var", "f"}}}}},
            QJsonObject{{"call", "fsockopen"}, {"args", QJsonArray{"127.0.0.1", peer.port()}}, {"as", "s"}},
            QJsonObject{{"call", "fread"}, {"args", QJsonArray{QJsonObject{{"$var", "s"}}, 16}}, {"use_result", true}},
            QJsonObject{{"call", "fclose"}, {"args", QJsonArray{QJsonObject{{"$var", "s"}}}}}};
        // Two requests in one process: the second wraps the tables again.
        const HostRun r = TestKovoHost::run(QJsonArray{request(script), request(script)}, options());
        ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(r.returnsOf("fread", i), (QJsonArray{"xxxx", "pong\n"}));
            EXPECT_TRUE(r.events("stream_ops_left_patched", i).isEmpty());
        }
        const Rows times = rows("select b.network_time, b.local_time from reqbar_processing_breakdown b order by "
                                "b.request_id");
        ASSERT_EQ(times.size(), 2);
        for (const QVariantList& t : times) {
            if (breakdown) {
                EXPECT_GE(t[0].toLongLong(), SlowPeer::PauseMs * 1000);
                EXPECT_GT(t[1].toLongLong(), 0);
            } else {
                EXPECT_EQ(t[0].toLongLong(), 0);
                EXPECT_EQ(t[1].toLongLong(), 0);
            }
        }
    }
}

} // namespace
