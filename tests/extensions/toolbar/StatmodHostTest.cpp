// The statistics extension loaded by the request host from its shared
// object, into an installation tree with its conf.d files: what start-up
// registers and logs, when the module stays inert, and that shutdown leaves
// the engine as it found it.

#include "TestKovoHost.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

namespace {

typedef TestKovoHost::Result HostRun;

class StatmodHost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        ASSERT_TRUE(QDir().mkpath(path("etc/conf.d")));
        ASSERT_TRUE(QDir().mkpath(path("var/log")));
        write("etc/conf.d/url_scope.ini", "kovo_url_scope.log_verbosity_level=5\n");
        write("etc/conf.d/oxlen.ini", "oxlen.gzip_mode=fast\n");
    }

    QString path(const QString& relative) const { return _dir.path() + QLatin1Char('/') + relative; }
    void write(const QString& relative, const QByteArray& content)
    {
        QFile f(path(relative));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
    QByteArray log(const char* name) const
    {
        QFile f(path(QStringLiteral("var/log/") + QLatin1String(name)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QStringList options(const QString& sapi = QStringLiteral("apache2handler"), bool asModule = false,
                        const QStringList& defines = QStringList()) const
    {
        QStringList o{asModule ? "-m" : "-z", KOVO_STATMOD_EXT, "--engine-version", "7.2", "--sapi", sapi,
                      "-d", "kovo.conf_dir=" + path("etc"), "-d", "kovo.ini_scandir=conf.d",
                      "-d", "kovo.log_dir=" + path("var/log"), "-d", "kovo.install_dir=" + _dir.path(),
                      "-d", "kovo_statistics.log_verbosity_level=5"};
        for (const QString& d : defines)
            o << "-d" << d;
        return o;
    }

    HostRun run(const QJsonArray& script, const QStringList& opts)
    {
        HostRun r = TestKovoHost::run(QJsonObject{{"script", script}}, opts);
        EXPECT_EQ(r.exitCode, 0) << r.stderrText.constData();
        return r;
    }

    static QJsonObject iniGet(const char* name)
    {
        return QJsonObject{{"call", "ini_get"}, {"args", QJsonArray{name}}, {"use_result", true}};
    }

    static QJsonArray disabledReports(const HostRun& r)
    {
        QJsonArray found;
        for (const QJsonValue& e : r.all("startup"))
            if (e.toObject().value("ev").toString() == "extension_disabled")
                found.append(e);
        return found;
    }

    QTemporaryDir _dir;
};

TEST_F(StatmodHost, StartsAsAnEngineExtensionAndUnloads)
{
    const HostRun r = run({iniGet("kovo_statistics.geo_remote_addr"),
                           iniGet("kovo_statistics_extension.log_rotation_size"),
                           iniGet("kovo_statistics.report_interval_monthly"), QJsonObject{{"echo", "page"}}},
                          options());
    bool loaded = false;
    for (const QJsonValue& e : r.all("startup")) {
        const QJsonObject o = e.toObject();
        if (o.value("ev") == "load" && o.value("name") == "Kovo Server Oxlen") {
            loaded = true;
            EXPECT_EQ(o.value("api").toInt(), 320170718);
            EXPECT_TRUE(o.value("compat").toBool());
        }
    }
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(disabledReports(r).isEmpty());
    // The directives are registered with their defaults.
    EXPECT_EQ(r.returnsOf("ini_get"), (QJsonArray{"REMOTE_ADDR", "10", "24"}));
    EXPECT_EQ(r.response.value("body").toString(), "page");

    const QByteArray text = log("oxlen.log");
    for (const char* line : {"SAPI is apache2handler", "Extension statistics is loaded", "Initializing KReqbar",
                             "Oxlen: Database in write mode: true", "Oxlen: gzip mode - fast",
                             "Releasing PHP stream wrappers", "Kovo Statistics extension unloaded at pid"})
        EXPECT_TRUE(text.contains(line)) << line << "\n" << text.constData();
    // Shutdown releases the stream wrappers before its last line.
    EXPECT_LT(text.indexOf("Releasing PHP stream wrappers"), text.indexOf("Kovo Statistics extension unloaded at pid"));
    EXPECT_TRUE(log("url_scope.log").contains("Oxlen enabled")) << log("url_scope.log").constData();
}

TEST_F(StatmodHost, InertUnderPhpdbgOrWhenLoadedOnlyAsAModule)
{
    const struct {
        const char* sapi;
        bool asModule;
        const char* reason;
        const char* logged;
    } rows[] = {
        {"phpdbg", false, "Oxlen is disabled (phpdbg)", "Disabled under phpdbg"},
        {"apache2handler", true, "Oxlen is disabled (could not allocated resource)",
         "Could not allocate resource from PHP. Oxlen is disabled"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sapi);
        QFile::remove(path("var/log/oxlen.log"));
        // Headers and errors still reach the engine's own handlers.
        const HostRun r = run({QJsonObject{{"header", "X-Shop: 1"}},
                               QJsonObject{{"error", "E_WARNING"}, {"message", "careful"}}},
                              options(QString::fromLatin1(row.sapi), row.asModule));
        const QJsonArray reports = disabledReports(r);
        ASSERT_EQ(reports.size(), 1);
        EXPECT_EQ(reports[0].toObject().value("name").toString(), "Kovo Server Oxlen");
        EXPECT_EQ(reports[0].toObject().value("reason").toString(), row.reason);
        const QByteArray text = log("oxlen.log");
        EXPECT_TRUE(text.contains(row.logged)) << text.constData();
        EXPECT_FALSE(text.contains("Initializing KReqbar"));
        // Nothing was wrapped, so nothing is released.
        EXPECT_FALSE(text.contains("Releasing PHP stream wrappers"));
        EXPECT_TRUE(text.contains("Kovo Statistics extension unloaded at pid"));
        EXPECT_TRUE(r.response.value("headers").toArray().contains("X-Shop: 1"));
        EXPECT_EQ(r.events("error").size(), 1);
    }
}

TEST_F(StatmodHost, UrlScopeIniWinsOverPhpIni)
{
    write("etc/conf.d/url_scope.ini", "kovo_url_scope.log_verbosity_level=5\nkovo_url_scope.daily_interval=30\n");
    run({}, options("apache2handler", false, {"kovo_statistics.report_interval_daily=5"}));
    EXPECT_TRUE(log("url_scope.log").contains("URL statistics daily interval: 30")) << log("url_scope.log").constData();
}

TEST_F(StatmodHost, WithoutTheScanDirectoryTheToolbarIsOff)
{
    QStringList opts = options();
    const int at = opts.indexOf("kovo.ini_scandir=conf.d");
    ASSERT_GT(at, 0);
    opts.removeAt(at);
    opts.removeAt(at - 1);
    run({}, opts);
    EXPECT_TRUE(log("oxlen.log").contains("reqbar is disabled. Will not Hook PHP.")) << log("oxlen.log").constData();
}

TEST_F(StatmodHost, HooksGoOnWhenTheToolbarOrThePerUrlProfileWantsThem)
{
    const struct {
        const char* oxlen;
        const char* urlScope;
        const char* apmLine;  // in url_scope.log, or null
        bool statsOff;        // "reqbar is disabled" in oxlen.log
    } rows[] = {
        {"oxlen.enable=1\n", "kovo_url_scope.oxlen_enable=0\n", "Oxlen enabled", false},
        {"oxlen.enable=0\n", "kovo_url_scope.oxlen_enable=1\n", "Oxlen enabled for APM", false},
        {"oxlen.enable=0\n", "kovo_url_scope.oxlen_enable=0\n", nullptr, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE((QByteArray(row.oxlen) + row.urlScope).constData());
        QFile::remove(path("var/log/oxlen.log"));
        QFile::remove(path("var/log/url_scope.log"));
        write("etc/conf.d/oxlen.ini", row.oxlen);
        write("etc/conf.d/url_scope.ini", QByteArray("kovo_url_scope.log_verbosity_level=5\n") + row.urlScope);
        run({}, options());
        const QByteArray apm = log("url_scope.log");
        if (row.apmLine)
            EXPECT_TRUE(apm.contains(QByteArray("DBG1] ") + row.apmLine + " \n")) << apm.constData();
        else
            EXPECT_FALSE(apm.contains("Oxlen enabled")) << apm.constData();
        EXPECT_EQ(log("oxlen.log").contains("reqbar is disabled. Will not Hook PHP."), row.statsOff);
    }
}

TEST_F(StatmodHost, ErrorsStillReachTheEngineWhileCollected)
{
    const HostRun r = run({QJsonObject{{"error", "E_WARNING"}, {"message", "careful"}}}, options());
    // The module's error callback passes every error on to the engine's.
    EXPECT_EQ(r.events("error").size(), 1);
}

TEST_F(StatmodHost, BacktraceSwitchIsReadAgainAtTheNextRequest)
{
    write("etc/conf.d/oxlen.ini", "oxlen.collect_backtrace=1\n");
    const QString ini = path("etc/conf.d/oxlen.ini");
    const QJsonObject first{{"script", QJsonArray{QJsonObject{{"echo", "a"}}}}};
    // Whole seconds of modification time: the rewritten file is dated later.
    const QJsonObject second{
        {"before", QJsonArray{QJsonObject{{"elapse_ms", 2000}},
                              QJsonObject{{"write", ini}, {"content", "oxlen.collect_backtrace=0\n"}},
                              QJsonObject{{"touch", ini}}}},
        {"script", QJsonArray{QJsonObject{{"echo", "b"}}}}};
    const HostRun r = TestKovoHost::run(QJsonArray{first, second}, options());
    ASSERT_EQ(r.exitCode, 0) << r.stderrText.constData();
    EXPECT_EQ(log("oxlen.log").count("Oxlen: Deleting backtrace generator"), 1) << log("oxlen.log").constData();
}

TEST_F(StatmodHost, InvalidUiAddressIsLoggedAndCleared)
{
    write("etc/conf.d/oxlen.ini", "oxlen.kovoserver_ui_url=http://[broken\n");
    run({}, options());
    EXPECT_TRUE(log("oxlen.log").contains("Invalid kovo server ui address - http://[broken")) << log("oxlen.log").constData();
}

} // namespace
