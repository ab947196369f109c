// The extension support library as an extension uses it, driven through the
// request host: global directives reaching ini entries, getters and their
// defaults, SAPI and runtime tests, the request URL and variables, the
// application id from a deployment database, statistics, call arguments,
// script path and the backtrace of a thrown exception.

#include "HostScript.h"
#include "SwitchWords.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestKovoHost.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <unistd.h>

namespace {

using HostScript::call;

typedef TestKovoHost::Result HostRun;

// Each element of requests is one request to the same host run, and its "script" array lists the
// calls that request makes. The options are taken by value, so appending the extension here leaves
// the caller's list as it was, and a test can run the host again with it.
HostRun runExt(const QJsonArray& requests, QStringList options)
{
    options << "-z" << KOVO_STDEXT_TEST_EXT;
    return TestKovoHost::run(requests, options);
}

// The results of one function of the test extension, called once per request.
QJsonValue resultOf(const HostRun& r, const char *function, int request = 0)
{
    // The Undefined answer keeps "was not called" apart from "returned null": isNull() is false
    // for Undefined. toInt() and toString() do not make that difference, they give 0 and an empty
    // string for both, which is why the tests check the exit code before they look at values.
    QJsonArray values = r.returnsOf(function, request);
    return values.isEmpty() ? QJsonValue(QJsonValue::Undefined) : values.first();
}

// Text for failure messages. Both parts are cut, the host's output to 4000 characters and its
// standard error to 2000, so that a failing assertion in a loop stays readable.
QString dump(const HostRun& r)
{
    return QString::fromUtf8(QJsonDocument(r.output).toJson(QJsonDocument::Compact)).left(4000)
        + QString::fromUtf8(r.stderrText).left(2000);
}

// The exit code is checked with EXPECT and not ASSERT because ASSERT can stand only in a function
// that returns void. After a failure the caller therefore goes on, with an empty object if the
// getters gave nothing.
QJsonObject getters(const QStringList& options)
{
    HostRun r = runExt(QJsonArray{QJsonObject{{"script", QJsonArray{call("stdext_getters")}}}}, options);
    EXPECT_EQ(r.exitCode, 0) << dump(r).toStdString();
    return resultOf(r, "stdext_getters").toObject();
}

} // namespace

// One file is read back by several routes that must disagree: the registered ini entry
// (stdext_ini), the table of entries (stdext_in_table), the extension's own view
// (stdext_directive) and the configuration as hosted scripts see it (stdext_cfg). The password
// shows the difference best: the extension reads s3cret where a script gets null.
TEST(StdExtLibHost, GlobalFileDirectivesReachRegisteredIniEntriesExceptRefusedAndSecretOnes)
{
    QTemporaryDir conf;
    TestFiles::write(conf.filePath("KovoGlobalDirectives.ini"),
                     "kovo_stdtest.number = 42\n"
                     "kovo_stdtest.refusing = bad\n"
                     "kovo_bytefast.size = 5\n"
                     "kovo.node_id = 3\n"
                     "kovo.a = six\n"
                     "foo.bar = 1\n"
                     "kovo_gui_password = s3cret\n"
                     "kovo.webapi_key = abc\n"
                     "[section]\n"
                     "kovo_stdtest.text = from-section\n");
    // Results are collected by function name in call order, so the indexes below count the calls
    // of one function and not the steps of the script. The kovo.node_id call is the tenth step but
    // the third stdext_cfg, hence cfg.at(2). A call put between others of the same name shifts the
    // indexes after it.
    QJsonArray script{call("stdext_ini", {"kovo_stdtest.number"}),   call("stdext_ini", {"kovo_stdtest.refusing"}),
                      call("stdext_ini", {"kovo_bytefast.size"}),    call("stdext_in_table", {"kovo_bytefast.size"}),
                      call("stdext_directive", {"kovo.a"}),          call("stdext_directive", {"foo.bar"}),
                      call("stdext_directive", {"kovo_gui_password"}), call("stdext_cfg", {"kovo_gui_password"}),
                      call("stdext_cfg", {"kovo.webapi_key"}),      call("stdext_cfg", {"kovo.node_id"}),
                      call("stdext_getters")};
    HostRun r = runExt(QJsonArray{QJsonObject{{"script", script}}}, {"-d", "kovo.conf_dir=" + conf.path()});
    ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
    QJsonArray ini = r.returnsOf("stdext_ini");
    EXPECT_EQ(ini.at(0).toString(), "42");
    EXPECT_EQ(ini.at(1).toString(), "kept"); // the handler refused the value
    EXPECT_EQ(ini.at(2).toString(), "0");    // such entries are never pushed
    // Compared with a JSON false and not through toBool(), which would also give false for a
    // missing result.
    EXPECT_EQ(resultOf(r, "stdext_in_table"), QJsonValue(false));
    QJsonArray directives = r.returnsOf("stdext_directive");
    EXPECT_EQ(directives.at(0).toString(), "six");
    // The file does set foo.bar, but the name has no kovo prefix, and the extension's directive
    // lookup gives null for it.
    EXPECT_TRUE(directives.at(1).isNull());
    EXPECT_EQ(directives.at(2).toString(), "s3cret"); // the extension still reads it
    QJsonArray cfg = r.returnsOf("stdext_cfg");
    EXPECT_TRUE(cfg.at(0).isNull()) << "a password must not be readable by hosted scripts";
    EXPECT_TRUE(cfg.at(1).isNull()) << "a key must not be readable by hosted scripts";
    EXPECT_EQ(cfg.at(2).toString(), "3");
    QJsonObject g = resultOf(r, "stdext_getters").toObject();
    // 0 stands for a start in which the entries were registered; the test of the misplaced
    // locating directives expects -1 from the same getter.
    EXPECT_EQ(g.value("register_entries").toInt(), 0);
    EXPECT_EQ(g.value("node_id").toInt(), 3);
    EXPECT_EQ(g.value("conf_dir").toString(), conf.path());
}

// The scan directory is given relative to kovo.conf_dir. Both places set kovo.node_id, to 3 in the
// global file and 4 in scan/a.ini, so the value read tells which one won; the other names are each
// set in a way that shows whether their file was read at all.
TEST(StdExtLibHost, ScanDirectoryIniFilesWinAndOnlyDotIniFilesAreRead)
{
    QTemporaryDir conf;
    TestFiles::write(conf.filePath("KovoGlobalDirectives.ini"), "kovo.node_id = 3\nkovo_stdtest.number = 42\n");
    TestFiles::write(conf.filePath("scan/a.ini"), "kovo.node_id = 4\nkovo_stdtest.text = from-a\n");
    TestFiles::write(conf.filePath("scan/b.ini"), "kovo.user_name = www\n");
    // The upper-case suffix is the point of this file. Had it been read, kovo_stdtest.number would
    // be 99 and data_dir would be /nowhere; the checks below expect 1 and null.
    TestFiles::write(conf.filePath("scan/c.INI"), "kovo_stdtest.number = 99\nkovo.data_dir = /nowhere\n");
    QJsonArray script{call("stdext_ini", {"kovo_stdtest.text"}), call("stdext_ini", {"kovo_stdtest.number"}),
                      call("stdext_in_table", {"kovo.node_id"}), call("stdext_cfg", {"kovo.node_id"}),
                      call("stdext_getters")};
    HostRun r = runExt(QJsonArray{QJsonObject{{"script", script}}},
                       {"-d", "kovo.conf_dir=" + conf.path(), "-d", "kovo.ini_scandir=scan"});
    ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
    QJsonArray ini = r.returnsOf("stdext_ini");
    EXPECT_EQ(ini.at(0).toString(), "from-a");
    // The global file's directives remain only in PHP's configuration.
    EXPECT_EQ(ini.at(1).toString(), "1");
    // In the test above, a directive of the global file was missing from the table of entries;
    // here kovo.node_id comes from the scan directory too and is found there, and the
    // configuration gives that directory's 4 instead of the global file's 3.
    EXPECT_EQ(resultOf(r, "stdext_in_table"), QJsonValue(true));
    EXPECT_EQ(resultOf(r, "stdext_cfg").toString(), "4");
    QJsonObject g = resultOf(r, "stdext_getters").toObject();
    EXPECT_EQ(g.value("node_id").toInt(), 4);
    EXPECT_EQ(g.value("user_name").toString(), "www");
    EXPECT_TRUE(g.value("data_dir").isNull()) << "c.INI is not an ini file of the scan directory";
    // With a scan directory the opened path is the directory itself, not one of the files in it.
    EXPECT_EQ(g.value("ini_opened_path").toString(), conf.path() + "/scan");
}

// Both directives name something relative to kovo.conf_dir, which neither case gives. The error
// must be raised at startup, yet the host has to finish with exit code 0 and still answer the
// request.
TEST(StdExtLibHost, LocatingDirectivesThatDoNotFitRaiseTheirErrors)
{
    struct Case {
        QStringList defines;
        QString message;
    } cases[] = {
        {{"kovo.ini_file=x.ini"}, "kovo.ini_file was specified (x.ini), but kovo.conf_dir was not: can't locate the ini file"},
        {{"kovo.ini_scandir=scan"}, "kovo.ini_scandir was specified (scan), but kovo.conf_dir was not: can't locate the scandir"},
    };
    for (const Case& c : cases) {
        QStringList options;
        for (const QString& d : c.defines) {
            options << "-d" << d;
        }
        HostRun r = runExt(QJsonArray{QJsonObject{{"script", QJsonArray{call("stdext_getters")}}}}, options);
        ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
        bool found = false;
        // Other startup events may occur, so the search passes over them and asks for one event
        // that matches in kind, in the whole message and in type together. Matching the three in
        // different events would not count.
        for (const QJsonValue& e : r.all("startup")) {
            found = found || (e.toObject().value("ev") == "error" && e.toObject().value("message") == c.message
                              && e.toObject().value("type").toInt() == 1);
        }
        EXPECT_TRUE(found) << c.message.toStdString() << dump(r).toStdString();
        // The extension still starts; its entries keep their defaults.
        EXPECT_EQ(resultOf(r, "stdext_getters").toObject().value("register_entries").toInt(), -1);
    }
}

// The first half runs without directives and fixes the defaults; the second half sets a few
// directives on the command line and checks how they depend on one another.
TEST(StdExtLibHost, GettersGiveTheirDefaultsWithoutDirectives)
{
    QJsonObject g = getters({});
    // 4294967295 is -1 read as an unsigned 32-bit number, the mark of an unset id. It does not fit
    // an int, and toInt() would give its default 0 for it, so the value is read as a double.
    EXPECT_EQ(g.value("httpd_uid").toDouble(), 4294967295.0);
    EXPECT_EQ(g.value("httpd_gid").toDouble(), 4294967295.0);
    // isNull() holds for a key that is present with a null, not for a missing key, so a getter
    // dropped from the extension's answer fails here as well.
    for (const char *key : {"pid_dir", "logs_dir", "install_dir", "temp_dir", "conf_dir", "data_dir", "user_name",
                            "webserver_type", "statsd_connection_string", "php_x_power_line"}) {
        EXPECT_TRUE(g.value(key).isNull()) << key;
    }
    EXPECT_EQ(g.value("node_id").toInt(), 0);
    EXPECT_EQ(g.value("apd_port").toInt(), 10064);
    EXPECT_EQ(g.value("nca_port").toInt(), 10083);
    EXPECT_EQ(g.value("internal_ports").toString(), "10081,10082,10083");
    EXPECT_EQ(g.value("enable_privacy").toInt(), 0);
    EXPECT_EQ(g.value("stats_enabled").toInt(), 0);
    EXPECT_EQ(g.value("interval_daily").toInt(), 0);
    EXPECT_EQ(g.value("unique_events").toInt(), 0);
    EXPECT_EQ(g.value("route_suggest_interval").toDouble(), 0.0);

    // The monthly interval is set without a weekly one, and the two monitor flags get different
    // spellings, TRUE and 2, so that their readings can be told apart below.
    g = getters({"-d", "kovo.httpd_uid=48", "-d", "kovo_statistics.report_interval_daily=60", "-d",
                 "kovo_statistics.report_interval_monthly=9", "-d", "kovo.monitor_generate_unique_events=TRUE", "-d",
                 "kovo.monitor_disable_event_buffering=2", "-d", "kovo.route_suggest_interval=1.5"});
    // No kovo.httpd_gid is given in this run: the group takes the number of the user, 48.
    EXPECT_EQ(g.value("httpd_gid").toInt(), 48);
    EXPECT_EQ(g.value("interval_daily").toInt(), 60);
    EXPECT_EQ(g.value("interval_weekly").toInt(), 0);
    EXPECT_EQ(g.value("interval_monthly").toInt(), 0) << "monthly counts only after a weekly interval";
    // The daily 60 is the one interval in force, since weekly is unset and the monthly 9 does not
    // count without it, so the base interval is 60 as well.
    EXPECT_EQ(g.value("base_interval").toInt(), 60);
    EXPECT_EQ(g.value("unique_events").toInt(), 1);
    // The word TRUE switches a flag on, the number 2 does not.
    EXPECT_EQ(g.value("disable_event_buffering").toInt(), 0);
    EXPECT_DOUBLE_EQ(g.value("route_suggest_interval").toDouble(), 1.5);
}

// The global directives file of an installation, read line by line as the
// engine's parser reads an ini file and checked as the daemons check theirs:
// one warning per faulty line, in the extension's log, with the value used,
// which the getters then give. A line the parser refuses costs itself only
// and is said with the parser's reason, or in the daemons' words when it has
// no "="; quotes are removed, constants and their expressions resolved as
// PHP resolves them. A name the parser hands over without a value (after a
// value that ends at a quote or a NUL) costs its line nothing, and a NUL is
// shown in a warning, not cut off.
TEST(StdExtLibHost, TheGlobalDirectivesFileIsReadAsTheEngineReadsItAndChecked)
{
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    const QString file = install.path("etc/KovoGlobalDirectives.ini");
    // Each entry becomes one line of the file, in this order, and its text is the end of the
    // warning expected for that line. The order matters where a name comes more than once or is
    // also set by the installation, because the getters give the last accepted value.
    const struct
    {
        // A QByteArray because three of the lines hold a NUL. Those are written with
        // QByteArrayLiteral, which takes the length from the literal; building the array from a
        // plain character pointer would end it at the NUL. The expected text spells the NUL as a
        // backslash and a 0, as the log shows it.
        QByteArray line;
        const char *said; // empty: nothing is said
    } lines[] = {
        {"kovo.user_webserver_port=80x", "kovo.user_webserver_port=80x is not a whole number; the default 10083 is used"},
        {"[kovo]", "[kovo]: this file has no sections; the lines after it are read as if it were not there"},
        {"kovo.node_id=-3", "kovo.node_id=-3 lies outside its range (0 to 2147483647); -3 is used"},
        {"kovo.monitor_generate_unique_events=\"yes\"", ""},
        {"kovo.monitor_disable_event_buffering = On ; switched on", ""},
        {"kovo.enable_privacy=", ""},
        {"kovo_gui.version=9", ""},
        {"kovo.apache_service_name = \"Apache 2 ; Kovo\"", ""},
        {"kovo.route_suggest_interval = E_WARNING | E_NOTICE", ""},
        {"kovo.deployment_daemon_port = 010|0x1A", ""},
        {"kovo.webserver_pid_file = \"C:\\run\\\"", ""},
        {"kovo.user_name = 'www", "kovo.user_name = 'www: syntax error, unexpected end of file; the line is not used"},
        {"kovo.temp_dir=/tmp/t(4)", "kovo.temp_dir=/tmp/t(4): syntax error, unexpected '('; the line is not used"},
        {"kovo.user_name=\"x\"YES", "kovo.user_name=\"x\"YES: syntax error, unexpected BOOL_TRUE; the line is not used"},
        {"kovo.statsd_connection_string=host=1.2.3.4",
         "kovo.statsd_connection_string=host=1.2.3.4: syntax error, unexpected '='; the line is not used"},
        {"= www", "= www: syntax error, unexpected '='; the line is not used"},
        {"[kovo", "\"[kovo\" is no name=value line; it is not used"},
        {"kovo.internal_ports=''", ""},
        {"kovo.enable_route=1''", ""},
        {QByteArrayLiteral("kovo.php_sapi_version_header=a\0b"), ""},
        {QByteArrayLiteral("kovo.user_name a\0b"), "\"kovo.user_name a\\0b\" is no name=value line; it is not used"},
        {QByteArrayLiteral("kovo.in_docker='1\0x'"),
         "kovo.in_docker=1\\0x is not one of 1, 0, yes, no, on, off; the default 0 is used"},
        {"kovo.webserver_type=nginx", ""},
    };
    // The lines the parser refuses before every directive of the
    // installation, the others after them (so that theirs are the values read).
    QByteArray text = "kovo.user_webserver_port 10090\nkovo.log_dir = \"/elsewhere\nkovo.temp_dir \"/elsewhere\"\n";
    // The three faulty lines at the head of the text have the fixed numbers 1 to 3. Another line
    // put before or between them means changing these numbers; the numbers of the later lines are
    // counted.
    QStringList said{
        QStringLiteral("WARNING] %1:1: \"kovo.user_webserver_port 10090\" is no name=value line; it is not used").arg(file),
        QStringLiteral("WARNING] %1:2: kovo.log_dir = \"/elsewhere: syntax error, unexpected end of file; the line is "
                       "not used")
            .arg(file),
        QStringLiteral("WARNING] %1:3: \"kovo.temp_dir \"/elsewhere\"\" is no name=value line; it is not used").arg(file)};
    text += install.readFile("etc/KovoGlobalDirectives.ini");
    int number = text.count('\n');
    for (const auto &l : lines) {
        text += l.line + '\n';
        ++number;
        // An entry without a warning still takes up a line, so the number is raised before this
        // test and not inside it.
        if (*l.said) {
            // The three values go in with one arg() call. Chained calls would search the text
            // already filled in, and a percent sign with a digit in a path or a message would then
            // be taken for a place marker.
            said << QStringLiteral("WARNING] %1:%2: %3").arg(file, QString::number(number), QString::fromUtf8(l.said));
        }
    }
    install.writeFile("etc/KovoGlobalDirectives.ini", text);

    HostRun r = runExt(QJsonArray{QJsonObject{{"script", QJsonArray{call("stdext_getters")}}}},
                       {"-d", "kovo.conf_dir=" + install.path("etc")});
    ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
    const QString log = QString::fromUtf8(r.stderrText);
    // Two checks together make the list exact: each expected warning occurs once, and the total of
    // warnings for this file equals the length of the list. The first alone would let an
    // unexpected warning through, the second alone a wrong text.
    for (const QString &warning : said) {
        EXPECT_EQ(log.count(warning), 1) << warning.toStdString() << "\nin:\n" << log.toStdString();
    }
    EXPECT_EQ(log.count(QStringLiteral("WARNING] %1:").arg(file)), said.size()) << log.toStdString();
    EXPECT_FALSE(log.contains(" in Unknown on line")) << "the parser's own warning is not raised: " << log.toStdString();
    const QJsonObject g = resultOf(r, "stdext_getters").toObject();
    // Neither the 10090 of the first line, which has no "=", nor the 80x of the table is usable,
    // so the getter gives the default that the warning names.
    EXPECT_EQ(g.value("nca_port").toInt(), 10083);
    // A value out of range is warned about but kept, unlike 80x above, which is replaced by its
    // default.
    EXPECT_EQ(g.value("node_id").toInt(), -3);
    EXPECT_EQ(g.value("unique_events").toInt(), 1) << "a quoted yes reads as yes";
    EXPECT_EQ(g.value("disable_event_buffering").toInt(), 1);
    // Nothing after the "=" is a value that reads as off, and it brings no warning. It is not the
    // same as a faulty word, for which the default 1 would be used.
    EXPECT_EQ(g.value("enable_privacy").toInt(), 0);
    EXPECT_EQ(g.value("apache_service_name").toString(), "Apache 2 ; Kovo");
    // E_WARNING is 2 and E_NOTICE is 8, so the expression gives 2 | 8 = 10.
    EXPECT_DOUBLE_EQ(g.value("route_suggest_interval").toDouble(), 10.0);
    // 010 is read as 10, not as the octal 8, and 0x1A as 0 because reading stops at the x: 10 | 0
    // = 10. With C's number prefixes the result would be 8 | 26 = 26.
    EXPECT_EQ(g.value("apd_port").toInt(), 10) << "operands are decimal, as atoi reads them";
    EXPECT_EQ(g.value("webserver_pid_file").toString(), "C:\\run\\");
    EXPECT_EQ(g.value("webserver_type").toString(), "nginx") << "the lines after a refused one are read";
    EXPECT_EQ(g.value("internal_ports").toString(), "") << "an empty quoted value is a value";
    // The line is 1 followed by an empty pair of quotes; the empty string adds nothing to the
    // value.
    EXPECT_EQ(g.value("enable_route").toInt(), 1);
    EXPECT_EQ(g.value("php_x_power_line").toString(), "a") << "a value ends at a NUL";
    // The value '1, NUL, x' is not cut to a valid 1: it is refused as a whole, and the default 0
    // is used.
    EXPECT_EQ(g.value("in_docker").toInt(), 0);
    EXPECT_FALSE(g.value("user_name").toString().contains("x")) << "a refused line gives no value";
    EXPECT_FALSE(g.value("statsd_connection_string").toString().contains("host"));
    // The installation's own directives, after the refused lines.
    EXPECT_EQ(g.value("logs_dir").toString(), install.path("var/log"));
    EXPECT_EQ(g.value("temp_dir").toString(), install.path("tmp"));
}

// Lines end at CR, LF or CR LF: a file of CR-ended lines is read line by
// line, and a faulty one among them costs only itself.
TEST(StdExtLibHost, EveryLineEndOfTheGlobalFileEndsALine)
{
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    const QString file = install.path("etc/KovoGlobalDirectives.ini");
    const QString elsewhere = install.path("var/elsewhere");
    QByteArray text = install.readFile("etc/KovoGlobalDirectives.ini");
    // The installation's own lines are turned into CR-ended ones first, so that a reader that
    // splits at LF alone would see them all as a single line.
    text.replace('\n', '\r');
    // The added lines mix the ends: CR after the first, CR LF after the faulty line and the one
    // behind it, nothing after the last. The open parenthesis makes the parser meet the line end
    // too early.
    text += "kovo.node_id=3\rkovo.temp_dir=(\r\nkovo.log_dir=" + QFile::encodeName(elsewhere) + "\r\nkovo.user_name=www";
    install.writeFile("etc/KovoGlobalDirectives.ini", text);

    HostRun r = runExt(QJsonArray{QJsonObject{{"script", QJsonArray{call("stdext_getters")}}}},
                       {"-d", "kovo.conf_dir=" + install.path("etc")});
    ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
    const QString log = QString::fromUtf8(r.stderrText);
    const int refused = text.left(text.indexOf("kovo.temp_dir=(")).count('\r') + 1;
    EXPECT_EQ(log.count(QStringLiteral("WARNING] %1:%2: kovo.temp_dir=(: syntax error, unexpected END_OF_LINE; the line "
                                       "is not used")
                            .arg(file, QString::number(refused))),
              1)
        << log.toStdString();
    // A single warning for the whole file shows that the unclosed parenthesis did not spill over
    // into the log_dir line behind it.
    EXPECT_EQ(log.count(QStringLiteral("WARNING] %1:").arg(file)), 1) << log.toStdString();
    const QJsonObject g = resultOf(r, "stdext_getters").toObject();
    EXPECT_EQ(g.value("node_id").toInt(), 3);
    EXPECT_EQ(g.value("logs_dir").toString(), elsewhere);
    // The refused line does not clear the directive; the value set earlier in the file stays in
    // force.
    EXPECT_EQ(g.value("temp_dir").toString(), install.path("tmp"));
    EXPECT_EQ(g.value("user_name").toString(), "www") << "the last line needs no line end";
}

// The words of a switch, as the getters give them: privacy counts as a
// number, the monitor's two flags as words.
TEST(StdExtLibHost, TheWordsOfASwitchInTheGlobalFileReadAsTheEngineReadsThem)
{
    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    const QString file = install.path("etc/KovoGlobalDirectives.ini");
    // The installation is made once and its directives are set anew for each word. The exact
    // number of warnings checked below relies on no line of an earlier word being left in the
    // file.
    for (const SwitchWord &word : switchWords()) {
        SCOPED_TRACE(word.written.constData());
        for (const char *name :
             {"kovo.enable_privacy", "kovo.monitor_generate_unique_events", "kovo.monitor_disable_event_buffering"}) {
            install.setGlobalDirective(name, word.written);
        }
        HostRun r = runExt(QJsonArray{QJsonObject{{"script", QJsonArray{call("stdext_getters")}}}},
                           {"-d", "kovo.conf_dir=" + install.path("etc")});
        ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
        const QJsonObject g = resultOf(r, "stdext_getters").toObject();
        // The table holds two answers for a word because privacy is read as a number and the two
        // monitor flags as words, so the same spelling may switch one on and not the other.
        EXPECT_EQ(g.value("enable_privacy").toInt() != 0, word.privacy);
        EXPECT_EQ(g.value("unique_events").toInt() != 0, word.flag);
        EXPECT_EQ(g.value("disable_event_buffering").toInt() != 0, word.flag);
        const QString log = QString::fromUtf8(r.stderrText);
        // One faulty word stands in three directives and so brings three warnings, one for each
        // name; an accepted word brings none.
        EXPECT_EQ(log.count(QStringLiteral("WARNING] %1:").arg(file)), word.warned ? 3 : 0) << log.toStdString();
        // The warning shows the value after the parser has removed the quotes, so they are taken
        // out of the written word before comparing. The default named for privacy is 1, which a
        // refused word therefore turns on.
        EXPECT_EQ(log.count(QStringLiteral("kovo.enable_privacy=%1 is not one of 1, 0, yes, no, on, off; the default 1 "
                                           "is used")
                                .arg(QString::fromUtf8(word.written).remove(QLatin1Char('"')))),
                  word.warned ? 1 : 0)
            << log.toStdString();
    }
}

// All runs set the web server type to apache, so apache_fpm has to follow fpm. The two names that
// give -1 as supported_sapi, cgi-fcgi and cli, are also the two for which runtime_4 is 0.
TEST(StdExtLibHost, SapiAndRuntimeTestsFollowTheSapiName)
{
    struct Case {
        const char *sapi;
        int fpm, fcgi, supported, runtime4;
    } cases[] = {
        {"fpm-fcgi", 1, 1, 0, 1},  {"apache2handler", 0, 0, 0, 1}, {"cli-server", 0, 0, 0, 1},
        {"cgi-fcgi", 0, 0, -1, 0}, {"cli", 0, 0, -1, 0},
    };
    for (const Case& c : cases) {
        HostRun r = runExt(QJsonArray{QJsonObject{{"script", QJsonArray{call("stdext_runtime")}}}},
                           {"--sapi", c.sapi, "-d", "kovo.webserver_type=apache"});
        ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
        QJsonObject o = resultOf(r, "stdext_runtime").toObject();
        EXPECT_EQ(o.value("fpm").toInt(), c.fpm) << c.sapi;
        EXPECT_EQ(o.value("apache_fpm").toInt(), c.fpm) << c.sapi;
        EXPECT_EQ(o.value("fcgi").toInt(), c.fcgi) << c.sapi;
        // Standard input of the host is a pipe, not a FastCGI socket.
        EXPECT_EQ(o.value("traditional_fcgi").toInt(), 0) << c.sapi;
        EXPECT_EQ(o.value("supported_sapi").toInt(), c.supported) << c.sapi;
        EXPECT_EQ(o.value("runtime_4").toInt(), c.runtime4) << c.sapi;
    }
}

// The monitor (runtime_3) needs two things at once: a job id above 0 and a process that runs as
// the web server's user. The cases take away one at a time: no job, job 0, a negative job, and job
// 17 under another user.
TEST(StdExtLibHost, CommandLineRunsTheMonitorOnlyForJobsOfTheWebserverUser)
{
    const QString me = QString::number(getuid());
    // Any id different from the process's own will do; the offset has no meaning of its own.
    const QString other = QString::number(getuid() + 4711);
    struct Case {
        QString uid;
        QJsonValue job; // the job variable of the process, null when unset
        int jobId, monitor;
    } cases[] = {
        {me, "17", 17, 1}, {me, QJsonValue(), 0, 0}, {me, "0", 0, 0}, {me, "-4", -4, 0}, {other, "17", 17, 0},
    };
    for (const Case& c : cases) {
        QJsonObject request{{"script", QJsonArray{call("stdext_runtime")}}};
        // The variable is left out altogether for the null case, which separates "not set" from
        // the case that sets it to 0, although both give job id 0.
        if (!c.job.isNull()) {
            request.insert("env", QJsonObject{{"X-Kovo-Job-ID", c.job}});
        }
        // The group is made to differ from the process's own in every case, so a check that also
        // asked for the group would fail the first one.
        HostRun r = runExt(QJsonArray{request}, {"--sapi", "cli", "-d", "kovo.httpd_uid=" + c.uid, "-d",
                                                 "kovo.httpd_gid=" + QString::number(getgid() + 4711)});
        ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
        QJsonObject o = resultOf(r, "stdext_runtime").toObject();
        EXPECT_EQ(o.value("job_id").toInt(), c.jobId) << c.job.toString().toStdString();
        EXPECT_EQ(o.value("runtime_3").toInt(), c.monitor) << c.job.toString().toStdString();
        EXPECT_EQ(o.value("runtime_4").toInt(), 0);
        // runtime_1 depends on the user alone: it is 1 even for the cases without a usable job.
        EXPECT_EQ(o.value("runtime_1").toInt(), c.uid == me ? 1 : 0);
    }
    // An HTTP job carries its id in a request header.
    QJsonObject request{{"headers", QJsonObject{{"X-Kovo-Job-ID", "23abc"}}}, {"script", QJsonArray{call("stdext_runtime")}}};
    // The id is read as far as its digits go: 23abc gives 23.
    HostRun r = runExt(QJsonArray{request}, {"--sapi", "fpm-fcgi"});
    EXPECT_EQ(resultOf(r, "stdext_runtime").toObject().value("job_id").toInt(), 23);
}

// The URL is put together from HTTPS, the Host header, SERVER_PORT and the request URI. The port
// is added when the Host has none, so shop.example becomes shop.example:80 while gui:10081 stays
// as it is. Without a Host there is no URL, and without REQUEST_URI it ends after the port.
// Whether the port is internal depends on SERVER_PORT, not on the Host.
TEST(StdExtLibHost, RequestUrlAndInternalPortComeFromTheServerVariables)
{
    struct Case {
        QJsonObject server;
        QJsonObject headers;
        QString url;
        int internal;
    } cases[] = {
        {{{"HTTPS", "OFF"}, {"SERVER_PORT", "80"}}, {{"Host", "shop.example"}}, "http://shop.example:80/p?q=1", 0},
        {{{"HTTPS", "on"}, {"SERVER_PORT", "443"}}, {{"Host", "shop.example"}}, "https://shop.example:443/p?q=1", 0},
        {{{"HTTPS", "1"}, {"SERVER_PORT", "10081"}}, {{"Host", "gui:10081"}}, "https://gui:10081/p?q=1", 1},
        // The client's Host header claims an internal port; the server received it on 80.
        {{{"SERVER_PORT", "80"}}, {{"Host", "evil:10081"}}, "http://evil:10081/p?q=1", 0},
        {{{"SERVER_PORT", "10082"}}, {{"Host", "gui"}}, "http://gui:10082/p?q=1", 1},
        {{{"SERVER_PORT", "80"}, {"REQUEST_URI", QJsonValue()}}, {{"Host", "shop.example"}}, "http://shop.example:80", 0},
        {{{"SERVER_PORT", "80"}}, {}, "", 0},
    };
    for (const Case& c : cases) {
        QJsonObject request{{"uri", "/p?q=1"}, {"server", c.server}, {"script", QJsonArray{call("stdext_request")}}};
        if (!c.headers.isEmpty()) {
            request.insert("headers", c.headers);
        }
        // The blank after the comma belongs to the test: port 10082 has to be found behind it.
        HostRun r = runExt(QJsonArray{request}, {"-d", "kovo.internal_ports=10081, 10082"});
        ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
        QJsonObject o = resultOf(r, "stdext_request").toObject();
        EXPECT_EQ(o.value("url").toString(), c.url) << dump(r).toStdString();
        EXPECT_EQ(o.value("internal").toInt(), c.internal) << c.url.toStdString();
    }
}

TEST(StdExtLibHost, InternalPortsAreReadAsLeadingDecimalNumbers)
{
    // The request's port and each listed port are read as strtol reads
    // them: blanks and a sign before the digits, anything after them
    // ignored, no digits as 0, too many digits as the limit.
    const struct Case {
        // Both sides are turned into numbers before they are compared, so 1008 and 100810 do not
        // match 10081. The two x cases differ in the list: x reads as 0, and so does junk, which
        // makes a match, while the empty rest after the last comma is no entry. Too many digits
        // give the limit 9223372036854775807, which matches itself but not the number one below
        // it.
        const char *port;
        const char *ports;
        int internal;
    } cases[] = {
        {"10081", "10081,10082", 1},
        {"10082", "10081,\t 10082", 1},
        {" +10082", "10082", 1},
        {"10082abc", "10081,10082;", 1},
        {"80", "10081,10082", 0},
        {"1008", "10081", 0},
        {"100810", "10081", 0},
        {"x", "10081,", 0},
        {"x", "10081,junk", 1},
        {"-5", "5", 0},
        {"-5", "-5", 1},
        {"99999999999999999999", "9223372036854775807", 1},
        {"-99999999999999999999", "-9223372036854775808", 1},
        {"9223372036854775806", "9223372036854775807", 0},
    };
    for (const Case& c : cases) {
        QJsonObject request{{"uri", "/p"},
                            {"server", QJsonObject{{"SERVER_PORT", c.port}}},
                            {"script", QJsonArray{call("stdext_request")}}};
        // The list is quoted because one of them contains a semicolon, which would otherwise begin
        // a comment in ini syntax and never reach the port reader.
        HostRun r = runExt(QJsonArray{request}, {"-d", QStringLiteral("kovo.internal_ports=\"%1\"").arg(c.ports)});
        ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
        EXPECT_EQ(resultOf(r, "stdext_request").toObject().value("internal").toInt(), c.internal)
            << c.port << " in " << c.ports;
    }
}

TEST(StdExtLibHost, AUrlLongerThanTheBufferIsNoUrlAtAll)
{
    QString host = QString(8170, 'h');
    QJsonObject request{{"uri", "/index.php?page=1234567890"},
                        {"headers", QJsonObject{{"Host", host}}},
                        {"server", QJsonObject{{"SERVER_PORT", "80"}}},
                        {"script", QJsonArray{call("stdext_request")}}};
    HostRun r = runExt(QJsonArray{request}, {});
    ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
    EXPECT_EQ(resultOf(r, "stdext_request").toObject().value("url").toString(), "");

    // Exactly 8191 characters still fit.
    QString fits = QString(8191 - int(strlen("http://") + strlen(":80") + strlen("/x")), 'h');
    // The same request is used again with a new URI and Host: 7 + 3 + 2 characters for scheme,
    // port and /x leave 8191 - 12 = 8179 for the host name.
    request.insert("uri", "/x");
    request.insert("headers", QJsonObject{{"Host", fits}});
    r = runExt(QJsonArray{request}, {});
    EXPECT_EQ(resultOf(r, "stdext_request").toObject().value("url").toString().size(), 8191);
}

TEST(StdExtLibHost, RequestVariablesAreDecodedFromQueryCookieAndOnDemandTheBody)
{
    // The order of the calls counts. The form variable is asked for first without the body and
    // then with it, and the request data and the raw body come last, to show that reading the body
    // has neither started a debugger session nor used the body up.
    QJsonObject request{
        {"method", "POST"},
        {"uri", "/f.php?a=%41+b&empty=&flag&x=1"},
        {"headers", QJsonObject{{"Cookie", "sid=abc; Theme=dark%20blue"}}},
        {"body", "form=yes&XDEBUG_SESSION_START=1&debugger_connect=1"},
        {"script", QJsonArray{call("stdext_var", {"a"}), call("stdext_var", {"empty"}), call("stdext_var", {"flag"}),
                              call("stdext_var", {"Theme"}), call("stdext_var", {"theme"}), call("stdext_var", {"form"}),
                              call("stdext_var", {"form", true}), call("stdext_request"),
                              call("stdext_raw_body")}}};
    HostRun r = runExt(QJsonArray{request}, {});
    ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
    QJsonArray v = r.returnsOf("stdext_var");
    EXPECT_EQ(v.at(0).toString(), "A b");
    // Compared as a JSON value because toString() would give an empty string for a null as well.
    // "empty=" is a variable with an empty value, "flag" without "=" reads as null.
    EXPECT_EQ(v.at(1), QJsonValue(""));
    EXPECT_TRUE(v.at(2).isNull());
    EXPECT_EQ(v.at(3).toString(), "dark blue");
    EXPECT_TRUE(v.at(4).isNull()) << "names are case-sensitive";
    EXPECT_TRUE(v.at(5).isNull()) << "the body is read only on demand";
    EXPECT_EQ(v.at(6).toString(), "yes");
    // A debugger variable in the body starts no debugger session.
    EXPECT_EQ(resultOf(r, "stdext_request").toObject().value("debug_session").toInt(), 0);
    // The body is left at its start for the script.
    EXPECT_EQ(resultOf(r, "stdext_raw_body").toString(), "form=yes&XDEBUG_SESSION_START=1&debugger_connect=1");

    // The cookie replaces the earlier one and shows that the flag can be 1 at all; without it, the
    // 0 expected above would prove little.
    request.insert("headers", QJsonObject{{"Cookie", "XDEBUG_SESSION=ide"}});
    r = runExt(QJsonArray{request}, {});
    EXPECT_EQ(resultOf(r, "stdext_request").toObject().value("debug_session").toInt(), 1);
}

TEST(StdExtLibHost, UrlDecodingMatchesThePhpReference)
{
    // The string mixes valid and broken escapes. PHP turns %41 into A, + into a blank, %2B into +
    // and %7e into ~, and leaves %zz and the cut-off %4 as they are: "A b+~%zz%4".
    const QString encoded = "%41+b%2B%7e%zz%4";
    QProcess php;
    php.start("php", {"-r", "echo urldecode($argv[1]);", encoded});
    // waitForFinished() is also false when the program could not be started, so a machine without
    // PHP skips the test instead of failing it.
    if (!php.waitForFinished(60000) || php.exitCode() != 0) {
        GTEST_SKIP() << "php command line not available";
    }
    const QByteArray reference = php.readAllStandardOutput();
    QJsonObject request{{"uri", "/?v=" + encoded}, {"script", QJsonArray{call("stdext_var", {"v"})}}};
    HostRun r = runExt(QJsonArray{request}, {});
    ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
    EXPECT_EQ(resultOf(r, "stdext_var").toString().toUtf8(), reference);
}

namespace {

// An installation whose deployment database holds two applications.
struct Deployment {
    TestInstallation inst;
    QString appDir;
    QString subAppDir;

    // Failures are reported with EXPECT because ASSERT cannot be used in a constructor. The tests
    // check afterwards that the installation is valid.
    Deployment()
    {
        // The second application lies inside the first on purpose: a script in admin is below both
        // install paths, and a URL under /admin/ contains both base URLs. The lookup tests depend
        // on this overlap.
        appDir = inst.path("var/apps/shop");
        subAppDir = inst.path("var/apps/shop/admin");
        QDir().mkpath(subAppDir);
        QString db = inst.path("var/db/deployment.db");
        {
            // The inner block ends the life of the connection object and its queries before
            // removeDatabase() is called; Qt requires that no object still uses a connection when
            // it is removed.
            QSqlDatabase c = QSqlDatabase::addDatabase("QSQLITE", "deployment-fixture");
            c.setDatabaseName(db);
            EXPECT_TRUE(c.open());
            // The file is cut at semicolons because a query runs a single statement here. This
            // works as long as no statement of it has a semicolon inside a string or a trigger;
            // the white space left after the last one is skipped below.
            QStringList statements = QString::fromUtf8(TestFiles::read(inst.path("share/deployment_sqlite_create_database.sql")))
                                         .split(';', Qt::SkipEmptyParts);
            for (const QString& s : statements) {
                if (!s.simplified().isEmpty()) {
                    QSqlQuery q(c);
                    EXPECT_TRUE(q.exec(s)) << s.toStdString();
                }
            }
            QSqlQuery q(c);
            EXPECT_TRUE(q.exec(QStringLiteral("insert into deployment_apps_info values (7, 'shop.example:80/', '%1', 'shop', '1.0', '')")
                                   .arg(appDir)));
            EXPECT_TRUE(q.exec(QStringLiteral("insert into deployment_apps_info values (8, 'shop.example:80/admin/', '%1', 'admin', '1.0', '')")
                                   .arg(subAppDir)));
            c.close();
        }
        // The connection name is fixed, so it has to be free again before another Deployment is
        // built in the same process.
        QSqlDatabase::removeDatabase("deployment-fixture");
    }

    QStringList options() const
    {
        return {"-d", "kovo.install_dir=" + inst.root(), "-d", "kovo.webserver_type=apache"};
    }
};

} // namespace

// The path and the URL are searched by opposite rules: the shortest install path wins, but the
// longest base URL. For /admin/list.php both shop.example:80/ and shop.example:80/admin/ are in
// the URL, and the longer one gives 8. The path's answer is used when there is one, and a
// debugger_connect in the query makes the URL lookup give -1.
TEST(StdExtLibHost, ApplicationIdComesFromTheScriptPathFirstAndThenTheUrl)
{
    Deployment d;
    ASSERT_TRUE(d.inst.isValid());
    struct Case {
        QString script;
        QString uri;
        int appIdPath, appId;
    } cases[] = {
        // Shortest install path first: a script below both directories belongs to the outer one.
        {d.subAppDir + "/index.php", "/elsewhere/", 7, 7},
        // No path matches: the longest base URL inside the URL wins.
        {"/srv/other/index.php", "/admin/list.php", -1, 8},
        {"/srv/other/index.php", "/catalog.php", -1, 7},
        {"/srv/other/index.php", "/?debugger_connect=1", -1, -1},
    };
    for (const Case& c : cases) {
        // "file" sets the path of the script independently of the URI, so the two lookups can be
        // given sources that disagree.
        QJsonObject request{{"uri", c.uri},
                            {"file", c.script},
                            {"headers", QJsonObject{{"Host", "shop.example"}}},
                            {"server", QJsonObject{{"SERVER_PORT", "80"}}},
                            {"script", QJsonArray{call("stdext_request")}}};
        HostRun r = runExt(QJsonArray{request}, d.options());
        ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
        QJsonObject o = resultOf(r, "stdext_request").toObject();
        EXPECT_EQ(o.value("app_id_path").toInt(), c.appIdPath) << c.script.toStdString() << " " << c.uri.toStdString();
        EXPECT_EQ(o.value("app_id").toInt(), c.appId) << c.script.toStdString() << " " << c.uri.toStdString();
    }
    // The URL lookup reads "debugger_connect" from the form body too; the path lookup does not.
    QJsonObject request{{"method", "POST"},
                        {"uri", "/catalog.php"},
                        {"body", "debugger_connect=1"},
                        {"file", d.appDir + "/index.php"},
                        {"script", QJsonArray{call("stdext_app_id_url", {"http://shop.example:80/catalog.php"}),
                                              call("stdext_app_id_path", {d.appDir + "/index.php"}),
                                              call("stdext_request")}}};
    HostRun r = runExt(QJsonArray{request}, d.options());
    EXPECT_EQ(resultOf(r, "stdext_app_id_url").toInt(), -1);
    EXPECT_EQ(resultOf(r, "stdext_app_id_path").toInt(), 7);
    // The URL lookup gives -1 for this request, so the 7 comes from the path, which is asked
    // first.
    EXPECT_EQ(resultOf(r, "stdext_request").toObject().value("app_id").toInt(), 7);
}

// The request's lookup reads the deployment marker's time a second apart at
// most: a marker touched within a second of the last look is seen by the
// first request a second later (the host's scripted clock moves the time).
TEST(StdExtLibHost, TheDeploymentMarkerIsLookedAtAgainASecondAfterTheLastLook)
{
    Deployment d;
    ASSERT_TRUE(d.inst.isValid());
    // The script lies outside both applications, so the path lookup finds nothing and the id comes
    // from the base URL, 7 for /catalog.php.
    const QJsonObject request{{"uri", "/catalog.php"},
                              {"file", "/srv/other/index.php"},
                              {"headers", QJsonObject{{"Host", "shop.example"}}},
                              {"server", QJsonObject{{"SERVER_PORT", "80"}}},
                              {"script", QJsonArray{call("stdext_request")}}};
    // The deployment rows go (read again, they are none) and the marker says so.
    QJsonObject changed = request;
    // The database is removed before the marker is touched, so whoever sees the new marker already
    // finds the rows gone. The steps run ahead of the second request, which still falls within the
    // second and keeps the old answer.
    changed.insert("before", QJsonArray{QJsonObject{{"remove", d.inst.path("var/db/deployment.db")}},
                                        QJsonObject{{"touch", d.inst.path("tmp/deployment_update")}}});
    QJsonObject aSecondLater = request;
    // Made from the plain request and not from the changed one, so the marker is not touched
    // again: the 1000 ms are the one thing that is new.
    aSecondLater.insert("before", QJsonArray{QJsonObject{{"elapse_ms", 1000}}});
    // The three requests must go to one run of the host, because the rows and the time of the last
    // look have to be remembered from one request to the next. The answers then go 7, 7, -1.
    HostRun r = runExt(QJsonArray{request, changed, aSecondLater}, d.options());
    ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
    EXPECT_EQ(resultOf(r, "stdext_request", 0).toObject().value("app_id").toInt(), 7);
    EXPECT_EQ(resultOf(r, "stdext_request", 1).toObject().value("app_id").toInt(), 7);
    EXPECT_EQ(resultOf(r, "stdext_request", 2).toObject().value("app_id").toInt(), -1);
}

TEST(StdExtLibHost, StatisticsReachTheStatisticsFunctionOnlyWhenEnabled)
{
    // The first call gives every argument, with a null as the sixth, and the second stops after
    // the application id. The records are compared as whole objects, so the null and the namespace
    // left out must leave no field behind.
    QJsonArray script{call("stdext_stats", {40, 2, 1.5, 7, "ns", QJsonValue(), true}),
                      call("stdext_stats", {41, 0, 3, -1})};
    HostRun r = runExt(QJsonArray{QJsonObject{{"script", script}}}, {"-d", "kovo_statistics.enable=1"});
    ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
    QJsonArray records = r.events("statistics");
    ASSERT_EQ(records.size(), 2) << dump(r).toStdString();
    EXPECT_EQ(records.at(0).toObject().value("record").toObject(),
              (QJsonObject{{"record_type", 40}, {"record_sub_type", 2}, {"counter_value", 1.5}, {"app_id", 7},
                           {"user_namespace", "ns"}}));
    EXPECT_EQ(records.at(1).toObject().value("record").toObject(),
              (QJsonObject{{"record_type", 41}, {"record_sub_type", 0}, {"counter_value", 3}, {"app_id", -1}}));
    // Toolbar collection that was on is on again afterwards.
    EXPECT_EQ(r.returnsOf("stdext_stats").at(0), QJsonValue(true));

    // The same script without the directive: the calls are made as before, but no record may
    // arrive.
    r = runExt(QJsonArray{QJsonObject{{"script", script}}}, {});
    EXPECT_TRUE(r.events("statistics").isEmpty());
}

TEST(StdExtLibHost, CallArgumentsIncludeExtraOnesInOrder)
{
    // The function declares one parameter and is called with three arguments, so "two" and 3.5 are
    // extra ones, which PHP stores apart from the declared ones. All three must come back in call
    // order, and asking for one past the last must give null.
    QJsonObject fn{{"call", "f"},
                   {"args", QJsonArray{1, "two", 3.5}},
                   {"params", 1},
                   {"class", "Shop"},
                   {"body", QJsonArray{call("stdext_caller_args")}}};
    HostRun r = runExt(QJsonArray{QJsonObject{{"script", QJsonArray{fn}}}}, {});
    ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
    QJsonObject o = resultOf(r, "stdext_caller_args").toObject();
    EXPECT_EQ(o.value("count").toInt(), 3);
    EXPECT_EQ(o.value("args").toArray(), (QJsonArray{1, "two", 3.5}));
    EXPECT_EQ(o.value("beyond_is_null"), QJsonValue(true));
    EXPECT_EQ(o.value("this_class").toString(), "Shop");
}

TEST(StdExtLibHost, ScriptPathIsMadeAbsoluteFromTheTranslatedPathOrTheServerVariables)
{
    QString cwd = QDir::currentPath();
    // The cases go down the sources in order: the translated path, with its . and .. resolved;
    // SCRIPT_FILENAME, made absolute from the current directory; DOCUMENT_ROOT with the request's
    // path, /srv/www + /a.php; and nothing at all.
    struct Case {
        QString file;
        QJsonObject server;
        QJsonValue path;
    } cases[] = {
        {"/var/www/./html/../html/index.php", {}, "/var/www/html/index.php"},
        {"", {{"SCRIPT_FILENAME", "rel/x.php"}}, cwd + "/rel/x.php"},
        {"", {{"SCRIPT_FILENAME", QJsonValue()}, {"DOCUMENT_ROOT", "/srv/www"}}, "/srv/www/a.php"},
        {"", {{"SCRIPT_FILENAME", QJsonValue()}, {"DOCUMENT_ROOT", QJsonValue()}}, QJsonValue()},
    };
    for (const Case& c : cases) {
        QJsonObject request{{"uri", "/a.php"}, {"file", c.file}, {"server", c.server},
                            {"script", QJsonArray{call("stdext_script_path")}}};
        HostRun r = runExt(QJsonArray{request}, {});
        ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
        // Compared as JSON values so that the last case needs a real null; an empty string or a
        // missing result would fail.
        EXPECT_EQ(resultOf(r, "stdext_script_path"), c.path) << dump(r).toStdString();
        if (c.path.isNull()) {
            bool warned = false;
            for (const QJsonValue& e : r.events("error")) {
                warned = warned || e.toObject().value("message") == "Could not find current script path";
            }
            EXPECT_TRUE(warned);
        }
    }
}

// With the SAPI's variable lookup switched off, the Host header cannot be reached, so there is no
// URL. The job id is still found, because it is in the environment of the process.
TEST(StdExtLibHost, SapiWithoutEnvironmentLookup)
{
    QJsonObject request{{"uri", "/a.php"},
                        {"file", "/var/www/a.php"},
                        {"headers", QJsonObject{{"Host", "shop.example"}}},
                        {"env", QJsonObject{{"X-Kovo-Job-ID", "5"}}},
                        {"script", QJsonArray{call("stdext_request"), call("stdext_getenv", {"HTTP_HOST"}),
                                              call("stdext_runtime")}}};
    HostRun r = runExt(QJsonArray{request}, {"--no-sapi-getenv"});
    ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
    QJsonObject o = resultOf(r, "stdext_request").toObject();
    EXPECT_EQ(o.value("url").toString(), "");
    EXPECT_EQ(o.value("path").toString(), "/var/www/a.php"); // the translated path instead
    EXPECT_TRUE(resultOf(r, "stdext_getenv").isNull());
    EXPECT_EQ(resultOf(r, "stdext_runtime").toObject().value("job_id").toInt(), 5);
}

TEST(StdExtLibHost, ExceptionBacktracePairsEachFunctionWithItsPlace)
{
    QJsonObject inner{{"call", "inner"}, {"file", "/app/lib.php"}, {"def_line", 10},
                      {"body", QJsonArray{QJsonObject{{"throw", "RuntimeException"}, {"message", "boom"}, {"line", 12}}}}};
    QJsonObject outer{{"call", "outer"}, {"file", "/app/lib.php"}, {"def_line", 20},
                      {"body", QJsonArray{QJsonObject{{"line", 22}, {"call", "inner"}, {"file", "/app/lib.php"}, {"def_line", 10},
                                                      {"body", inner.value("body")}}}}};
    outer.insert("line", 5);
    QJsonObject tryStep{{"try", QJsonArray{outer}}, {"catch", "Exception"}, {"handler", QJsonArray{call("stdext_last_backtrace")}}};
    // -1 sets no limit and gives the three frames, 1 keeps the innermost one.
    for (int frames : {-1, 1}) {
        HostRun r = runExt(QJsonArray{QJsonObject{{"file", "/app/index.php"}, {"script", QJsonArray{tryStep}}}},
                           {"-d", "kovo_stdtest.trace_frames=" + QString::number(frames)});
        ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
        QJsonArray trace = resultOf(r, "stdext_last_backtrace").toArray();
        QJsonArray expected{QJsonObject{{"class", ""}, {"function", "inner"}, {"file", "/app/lib.php"}, {"line", 12}},
                            QJsonObject{{"class", ""}, {"function", "outer"}, {"file", "/app/lib.php"}, {"line", 22}},
                            QJsonObject{{"class", ""}, {"function", "main"}, {"file", "/app/index.php"}, {"line", 5}}};
        if (frames == 1) {
            expected = QJsonArray{expected.at(0)};
        }
        EXPECT_EQ(trace, expected) << dump(r).toStdString();
    }
}

TEST(StdExtLibHost, EmptyOpArraysWriterReplacementAndAllocatedFormatting)
{
    // The order of the steps matters: "x" is printed by speaks before the writer is replaced and
    // "12345" after it, so the count can tell the two apart.
    QJsonArray script{QJsonObject{{"call", "nothing"}, {"body", QJsonArray()}},
                      QJsonObject{{"call", "speaks"}, {"body", QJsonArray{QJsonObject{{"echo", "x"}}}}},
                      call("stdext_replace_writer"),
                      QJsonObject{{"echo", "12345"}},
                      call("stdext_counted"),
                      call("stdext_resource_text")};
    HostRun r = runExt(QJsonArray{QJsonObject{{"script", script}}}, {});
    ASSERT_EQ(r.exitCode, 0) << dump(r).toStdString();
    QStringList notes = r.notes();
    EXPECT_TRUE(notes.contains("op array nothing empty 1")) << notes.join("|").toStdString();
    EXPECT_TRUE(notes.contains("op array speaks empty 0")) << notes.join("|").toStdString();
    QJsonObject w = resultOf(r, "stdext_replace_writer").toObject();
    EXPECT_EQ(w.value("first_was_host"), QJsonValue(true));
    EXPECT_EQ(w.value("second_was_counting"), QJsonValue(true));
    // Five characters, those of "12345"; the earlier "x" is not counted. The response body below
    // still holds both, so the counting writer has to pass its text on.
    EXPECT_EQ(resultOf(r, "stdext_counted").toInt(), 5);
    EXPECT_EQ(r.response.value("body").toString(), "x12345");
    EXPECT_EQ(resultOf(r, "stdext_resource_text").toObject(),
              (QJsonObject{{"text", "resource(5) of type (stream)"}, {"result", 29}}));
}
