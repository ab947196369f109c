// The settings a daemon's names come from, read as the daemon reads them
// (a trailing comment, quotes and blanks around "=" as its reader takes them;
// a missing line as its descriptor's default), and the names themselves.
#include "DaemonNames.h"
#include "KException.h"
#include "TestFiles.h"
#include "TestInstallation.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>

#include <cstdlib>

namespace
{
using DaemonFiles::DaemonNames;
using DaemonFiles::OwnName;
using DaemonFiles::Settings;

/// The file with every line of `name` taken out, then `line` at its end
/// (none when null).
void setLine(const QString& file, const QByteArray& name, const QByteArray& line)
{
    QByteArray text;
    for (const QByteArray& kept : TestFiles::read(file).split('\n'))
        if (!kept.trimmed().startsWith(name + "=") && !kept.trimmed().startsWith(name + " "))
            text += kept + '\n';
    if (!line.isNull())
        text += line + '\n';
    TestFiles::write(file, text);
}

class DaemonNamesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_install.isValid());
        ::setenv("KOVO_TMPDIR", tmp().constData(), 1);
        ::unsetenv("INSTALLATION_UID");
    }
    void TearDown() override { ::unsetenv("KOVO_TMPDIR"); }

    QByteArray path(const char* relative) const { return QFile::encodeName(_install.path(QLatin1String(relative))); }
    QByteArray tmp() const { return path("tmp"); }
    QString globals() const { return _install.path(QStringLiteral("etc/KovoGlobalDirectives.ini")); }
    Settings read(const char* program) const { return DaemonFiles::readSettings(_install.root(), program); }

    TestInstallation _install;
};

// Each form the daemons' reader takes, for the global directives and for a
// daemon's own: the same value; a missing line, the descriptor's default.
TEST_F(DaemonNamesTest, ValuesAreReadAsTheDaemonsReadThem)
{
    const QByteArray elsewhere = path("elsewhere");
    const struct
    {
        const char* form;
        QByteArray (*line)(const QByteArray& name, const QByteArray& value);
    } forms[] = {
        {"name=value", [](const QByteArray& n, const QByteArray& v) { return n + "=" + v; }},
        {"a trailing comment", [](const QByteArray& n, const QByteArray& v) { return n + "=" + v + " ; the node's data"; }},
        {"quotes", [](const QByteArray& n, const QByteArray& v) { return n + "=\"" + v + "\""; }},
        {"quotes and a comment", [](const QByteArray& n, const QByteArray& v) { return n + "=\"" + v + "\" ;x"; }},
        {"blanks around =", [](const QByteArray& n, const QByteArray& v) { return " " + n + " = " + v + " "; }},
    };
    const QString taskdIni = _install.path(QStringLiteral("etc/taskd.ini"));
    for (const auto& f : forms) {
        SCOPED_TRACE(f.form);
        setLine(globals(), "kovo.log_dir", f.line("kovo.log_dir", elsewhere + "/log"));
        setLine(globals(), "kovo.data_dir", f.line("kovo.data_dir", elsewhere));
        setLine(globals(), "kovo.httpd_uid", f.line("kovo.httpd_uid", "33"));
        setLine(globals(), "kovo.httpd_gid", f.line("kovo.httpd_gid", "34"));
        setLine(taskdIni, "kovo_jobqueue.binding", f.line("kovo_jobqueue.binding", "unix://own.sock"));
        const Settings settings = read("taskd");
        EXPECT_EQ(settings.logDir, elsewhere + "/log");
        EXPECT_EQ(settings.dataDir, elsewhere);
        EXPECT_EQ(settings.httpdUid, 33);
        EXPECT_EQ(settings.httpdGid, 34);
        const DaemonNames names = DaemonFiles::daemonNames("taskd", "taskd", settings);
        EXPECT_EQ(names.logFile, elsewhere + "/log/taskd.log");
        EXPECT_EQ(names.storeDir, elsewhere + "/db");
        EXPECT_TRUE(names.sockets.contains(tmp() + "/own.sock")) << names.sockets.join(' ').constData();
    }

    // No line: the descriptors' defaults, 0 for what the installer writes.
    for (const char* name : {"kovo.log_dir", "kovo.data_dir", "kovo.httpd_uid", "kovo.httpd_gid"})
        setLine(globals(), name, QByteArray());
    setLine(taskdIni, "kovo_jobqueue.binding", QByteArray());
    const Settings settings = read("taskd");
    EXPECT_EQ(settings.logDir, path("var/log"));
    EXPECT_EQ(settings.dataDir, path("var"));
    EXPECT_EQ(settings.httpdUid, 0);
    EXPECT_EQ(settings.httpdGid, 0);
    EXPECT_EQ(settings.binding, QByteArray("unix://jobqueue.sock"));
}

// A daemon takes the global directives from the file its own settings name.
TEST_F(DaemonNamesTest, EachDaemonReadsTheGlobalDirectivesFileItsSettingsName)
{
    const QString other = _install.path(QStringLiteral("etc/other.ini"));
    TestFiles::write(other, "kovo.log_dir=" + path("other-logs") + "\n");
    for (const char* program : {"taskd", "eventd"}) {
        SCOPED_TRACE(program);
        const QString ini = _install.path(QStringLiteral("etc/%1.ini").arg(QLatin1String(program)));
        const QByteArray prefix = QByteArray(program) == "taskd" ? "kovo_jobqueue" : "kovo_monitor";
        setLine(ini, prefix + ".global_directives_ini_file",
                prefix + ".global_directives_ini_file = " + QFile::encodeName(other) + " ; elsewhere");
        EXPECT_EQ(read(program).logDir, path("other-logs"));
    }
    // apd that of the installation its ini file lies in.
    EXPECT_EQ(read("apd").logDir, path("var/log"));
    EXPECT_THROW(read("nca"), KException);
}

TEST_F(DaemonNamesTest, EventdsSocketsAndLockFollowItsSettings)
{
    const QString ini = _install.path(QStringLiteral("etc/eventd.ini"));
    setLine(ini, "kovo_monitor.single_instance_sem", "kovo_monitor.single_instance_sem = one.lock ; the lock");
    setLine(ini, "kovo_monitor.daemon.events_transport_parameter",
            "kovo_monitor.daemon.events_transport_parameter = \"ev.sock\"");
    setLine(ini, "kovo_monitor.daemon.commands_transport_parameter",
            "kovo_monitor.daemon.commands_transport_parameter=tcp://127.0.0.1:9");
    const DaemonNames names = DaemonFiles::daemonNames("eventd", "Eventd", read("eventd"));
    EXPECT_EQ(names.logFile, path("var/log/eventd.log"));
    EXPECT_EQ(names.sockets, (QList<QByteArray>{tmp() + "/nca_eventd.sock", tmp() + "/monitor_ev.sock"}));
    QList<QByteArray> inTmp;
    for (const OwnName& own : names.own)
        if (own.folder == tmp() && !own.pattern)
            inTmp << own.name;
    for (const char* name : {"Eventd.pid", "nca_eventd.sock", "monitor_ev.sock", "one.lock", "kshm_CollectorUptimeSHM",
                             "ksemfile_eventd_rotationSem", "ksemfile_eventd_rotationSem_semid"})
        EXPECT_TRUE(inTmp.contains(name)) << name << " in " << inTmp.join(' ').constData();
}

// The names the hand-over looks for: each daemon's pid file, channel
// socket, logs and rotated logs (a pattern, taken as bytes), key files (only
// ever removed) and what only it makes.
TEST_F(DaemonNamesTest, TheOwnNamesOfEachDaemon)
{
    const auto has = [](const DaemonNames& names, const QByteArray& folder, const QByteArray& name, bool pattern,
                        bool keep, const QByteArray& suffix = QByteArray()) {
        for (const OwnName& own : names.own)
            if (own.folder == folder && own.name == name && own.pattern == pattern && own.keep == keep &&
                own.suffix == suffix)
                return true;
        return false;
    };
    const QByteArray logs = path("var/log");
    const DaemonNames apd = DaemonFiles::daemonNames("apd", "apd", read("apd"));
    for (const char* log : {"apd", "statistics", "url_scope_daemon"}) {
        SCOPED_TRACE(log);
        EXPECT_TRUE(has(apd, logs, QByteArray(log) + ".log", false, true));
        EXPECT_TRUE(has(apd, logs, QByteArray(log) + "_", true, true));
        EXPECT_TRUE(has(apd, tmp(), "ksemfile_" + QByteArray(log) + "_rotationSem", false, false));
    }
    EXPECT_TRUE(has(apd, tmp(), "apd.pid", false, true));
    EXPECT_TRUE(has(apd, tmp(), "nca_apd.sock", false, true));
    EXPECT_TRUE(has(apd, tmp(), "apd", false, true));
    EXPECT_TRUE(apd.sockets.isEmpty());
    const DaemonNames eventd = DaemonFiles::daemonNames("eventd", "Eventd", read("eventd"));
    EXPECT_TRUE(has(eventd, tmp(), "monitor_", true, true, ".sock"));
    const DaemonNames taskd = DaemonFiles::daemonNames("taskd", "taskd", read("taskd"));
    EXPECT_EQ(taskd.sockets, (QList<QByteArray>{tmp() + "/nca_taskd.sock", tmp() + "/jobqueue_cli_status",
                                                 tmp() + "/jobqueue.sock"}));
    // INSTALLATION_UID names the channel socket and the key files, as the
    // daemons name them.
    ::setenv("INSTALLATION_UID", "7", 1);
    const DaemonNames marked = DaemonFiles::daemonNames("taskd", "taskd", read("taskd"));
    ::unsetenv("INSTALLATION_UID");
    EXPECT_TRUE(has(marked, tmp(), "nca_taskd7.sock", false, true));
    EXPECT_TRUE(has(marked, tmp(), "ksemfile_taskd_rotationSem7", false, false));
}

// A setting's file is a name of the daemon's in tmp/ only as one plain name
// there: never a pattern, a name above tmp/ or a folder elsewhere.
TEST(DaemonNamesTmpTest, OnlyOneNameInTmpIsANameThere)
{
    const QByteArray tmp = "/i/tmp";
    const struct
    {
        QByteArray path;
        QByteArray name;
    } cases[] = {
        {"jobqueue.sock", "jobqueue.sock"}, {"/i/tmp/jobqueue.sock", "jobqueue.sock"},
        {"/i/tmp//x_1-a.b", "x_1-a.b"},     {"/i/tmp/../x", ""},
        {"/elsewhere/x", ""},               {"/i/tmp/sub/x", ""},
        {"-x", ""},                         {".x", ""},
        {"*", ""},                          {"a b", ""},
        {"/i/tmp/", ""},                    {"..", ""},
        {"x\n", ""},                        {"/i/tmp/x\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DaemonFiles::tmpName(c.path, tmp), c.name) << c.path.constData();
}
} // namespace
