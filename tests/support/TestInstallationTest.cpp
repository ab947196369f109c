// Fresh installation trees for the tests.
#include "TestInstallation.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Checks the tree that the constructor lays out, before any test has changed it: folders,
// filled-in settings, scripts and the linked or copied program.
TEST(TestInstallation, LaysOutTheInstallationTree)
{
    TestInstallation inst;
    for (const char* dir : {"etc", "etc/conf.d", "var/db", "var/log", "var/url_scope", "tmp", "tmp/stats", "share", "bin",
                            "lib"})
        EXPECT_TRUE(QDir(inst.path(QString::fromLatin1(dir))).exists()) << dir;

    const QByteArray globals = inst.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini"));
    // The script must have put this tree's own root in place of the template's placeholder; the
    // trailing newline rules out a longer path that merely starts with it.
    EXPECT_TRUE(globals.contains("kovo.install_dir=" + inst.root().toUtf8() + "\n"));
    EXPECT_FALSE(globals.contains("@KOVO_INSTALL_DIR@"));
    EXPECT_TRUE(inst.readFile(QStringLiteral("etc/kovo_database.ini")).contains("kovo.database.type=SQLITE\n"));

    // The control scripts, each file that daemon_control.sh sources, and no
    // README of the checkout's folders.
    const QByteArray control = inst.readFile(QStringLiteral("share/daemon_control.sh"));
    for (const char* script :
         {"daemon_users.sh", "daemon_process.sh", "daemon_start_stop.sh", "daemon_files.sh"}) {
        // Checks both halves: the control script names the file with its closing quote, and the
        // file is really there. A script sourced but not installed would fail at the daemons'
        // start.
        EXPECT_TRUE(control.contains(QByteArray("/share/") + script + "\"")) << script;
        EXPECT_TRUE(QFile::exists(inst.path(QStringLiteral("share/") + QLatin1String(script)))) << script;
    }
    for (const char* bin : {"bin/taskd.sh", "bin/apd.sh", "bin/eventd.sh", "bin/daemonfiles"})
        EXPECT_TRUE(QFileInfo(inst.path(QLatin1String(bin))).isExecutable()) << bin;
    for (const char* readme : {"README.md", "share/README.md", "bin/README.md", "etc/README.md", "etc/conf.d/README.md",
                               "share/descriptors/README.md", "share/standalone/README.md"})
        EXPECT_FALSE(QFile::exists(inst.path(QLatin1String(readme)))) << readme;
}

// Different roots alone would not show that the trees are separate, so a file written in one is
// also looked for in the other. An absent file reads as empty.
TEST(TestInstallation, EachTreeIsFresh)
{
    TestInstallation a;
    TestInstallation b;
    EXPECT_NE(a.root(), b.root());
    a.writeFile(QStringLiteral("etc/x.ini"), "a=1\n");
    EXPECT_TRUE(b.readFile(QStringLiteral("etc/x.ini")).isEmpty());
}


// The file can hold the database password, so others must have no access, after a first install as
// well as after one over an existing tree.
TEST(TestInstallation, TheDatabaseSettingsAreReadableByOwnerAndGroupOnly)
{
    TestInstallation inst;
    const QByteArray path = QFile::encodeName(inst.path(QStringLiteral("etc/kovo_database.ini")));
    const auto mode = [&] {
        struct stat st;
        // A failed stat gives 07777, which matches no expected mode and so fails the comparison
        // instead of passing unnoticed. The mask drops the file type bits.
        return ::stat(path.constData(), &st) == 0 ? st.st_mode & 07777 : 07777;
    };
    EXPECT_EQ(mode(), 0640u);

    // An install over a tree whose file others can read keeps its content and tightens it.
    inst.writeFile(QStringLiteral("etc/kovo_database.ini"), "kovo.database.password=kept\n");
    ASSERT_EQ(::chmod(path.constData(), 0644), 0);
    QString error;
    ASSERT_TRUE(inst.runInstallScript(QStringLiteral("KovoInstallTree.cmake"), &error)) << error.toStdString();
    EXPECT_EQ(mode(), 0640u);
    EXPECT_EQ(inst.readFile(QStringLiteral("etc/kovo_database.ini")), QByteArray("kovo.database.password=kept\n"));
}

namespace
{
/// The tables of a SQLite file, as the sqlite3 tool lists them.
QStringList tablesOf(const QString& file)
{
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"), {file, QStringLiteral("select name from sqlite_master where type = 'table'")});
    // The failure text is returned as the only entry: the lookup for a table then fails, and the
    // message printed with it says why.
    if (!sqlite.waitForFinished(60000) || sqlite.exitCode() != 0)
        return {QStringLiteral("sqlite3 failed: ") + QString::fromLocal8Bit(sqlite.readAllStandardError())};
    return QString::fromLocal8Bit(sqlite.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

mode_t modeOf(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

/// KOVO_HTTPD_USER for the scripts run while it lives.
struct HttpdUser
{
    // The install script is a child process and inherits this variable. Two of these must not
    // overlap, as the first to go unsets it for both.
    explicit HttpdUser(const QByteArray& name) { qputenv("KOVO_HTTPD_USER", name); }
    ~HttpdUser() { qunsetenv("KOVO_HTTPD_USER"); }
};
} // namespace

// Runs the step twice on one tree: the first run must write the web server's ids and make the
// databases, the second must leave both as they are.
TEST(TestInstallation, TheNodeStepNamesTheWebServerAndMakesTheSharedDatabasesOnce)
{
    TestInstallation inst;
    // The current user is sure to exist on this machine, and its ids are known to compare with.
    // The entry lies in static storage that a later lookup in this process may overwrite.
    const passwd* self = ::getpwuid(::getuid());
    ASSERT_NE(self, nullptr);
    const HttpdUser user(self->pw_name);
    QString error;
    ASSERT_TRUE(inst.runInstallScript(QStringLiteral("KovoInstallNode.cmake"), &error)) << error.toStdString();

    const QString globals = QStringLiteral("etc/KovoGlobalDirectives.ini");
    const QByteArray written = inst.readFile(globals);
    // For uid and gid 1000 the file must end in "\nkovo.httpd_uid=1000\nkovo.httpd_gid=1000\n".
    // The leading newline proves that the first directive starts a line of its own.
    EXPECT_TRUE(written.endsWith(QStringLiteral("\nkovo.httpd_uid=%1\nkovo.httpd_gid=%2\n")
                                     .arg(self->pw_uid)
                                     .arg(self->pw_gid)
                                     .toUtf8()))
        << written.constData();
    // The tables the daemons read of one another, whichever starts first.
    const QStringList nca = tablesOf(inst.path(QStringLiteral("var/db/nca.db")));
    for (const char* table : {"NCA_VHOSTS", "NCA_TASKS", "NCA_NOTIFICATIONS", "NCA_MONITOR_RULES", "NCA_PAGECACHE_RULES"})
        EXPECT_TRUE(nca.contains(QLatin1String(table))) << table << ": " << nca.join(' ').toStdString();
    const QStringList statistics = tablesOf(inst.path(QStringLiteral("var/db/statistics.db")));
    for (const char* table : {"stats_browsers_dictionary", "jobqueue_executions_stats_daily"})
        EXPECT_TRUE(statistics.contains(QLatin1String(table))) << table << ": " << statistics.join(' ').toStdString();
    // Owner and group may read and write, others nothing: the daemons and the web server share
    // these files through the group.
    EXPECT_EQ(modeOf(inst.path(QStringLiteral("var/db/nca.db"))), 0660u);
    EXPECT_EQ(modeOf(inst.path(QStringLiteral("var/db/statistics.db"))), 0660u);
    // Handing a folder to another user's group generally takes root, so ownership is checked only
    // then. 01770 is full access for owner and group plus the sticky bit, which keeps members from
    // deleting one another's files.
    if (::getuid() == 0) {
        // Shared with the web server's group, sticky.
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(inst.path(QStringLiteral("var/log"))).constData(), &st), 0);
        EXPECT_EQ(st.st_gid, self->pw_gid);
        EXPECT_EQ(st.st_mode & 07777, 01770u);
    }

    // Again over the same tree: the operator's values and the databases stay.
    inst.writeFile(globals, written + "kovo.httpd_uid=77\n");
    // Serves as a marker: a database made anew would no longer have this table.
    ASSERT_EQ(QProcess::execute(QStringLiteral("sqlite3"), {inst.path(QStringLiteral("var/db/nca.db")),
                                                            QStringLiteral("create table kept (x)")}),
              0);
    ASSERT_TRUE(inst.runInstallScript(QStringLiteral("KovoInstallNode.cmake"), &error)) << error.toStdString();
    EXPECT_EQ(inst.readFile(globals), written + "kovo.httpd_uid=77\n");
    EXPECT_TRUE(tablesOf(inst.path(QStringLiteral("var/db/nca.db"))).contains(QStringLiteral("kept")));
}

// An unknown user is no failure of the step: it still succeeds, writes neither id and tells the
// operator on standard error what to set.
TEST(TestInstallation, TheNodeStepSaysWhatToSetWithoutTheWebServersUser)
{
    TestInstallation inst;
    const HttpdUser user("kovo-no-such-user");
    QString error, messages;
    ASSERT_TRUE(inst.runInstallScript(QStringLiteral("KovoInstallNode.cmake"), &error, &messages)) << error.toStdString();
    // CMake may wrap its messages over several lines; simplified() turns each run of white space
    // into one space so that the sentence can be matched whole.
    EXPECT_TRUE(messages.simplified().contains(
        QStringLiteral("There is no user kovo-no-such-user on this machine: set kovo.httpd_uid and kovo.httpd_gid in "
                       "%1/etc/KovoGlobalDirectives.ini to the web server's user and group")
            .arg(inst.root())))
        << messages.toStdString();
    EXPECT_FALSE(inst.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini")).contains("kovo.httpd_"));

    // A cluster's tables live in its schema: no files for them.
    TestInstallation cluster;
    // Replaces the whole settings file, so the step sees MYSQL as the only type.
    cluster.writeFile(QStringLiteral("etc/kovo_database.ini"), "kovo.database.type=MYSQL\nkovo.database.name=kovo\n");
    ASSERT_TRUE(cluster.runInstallScript(QStringLiteral("KovoInstallNode.cmake"), &error)) << error.toStdString();
    EXPECT_FALSE(QFile::exists(cluster.path(QStringLiteral("var/db/nca.db"))));
    EXPECT_FALSE(QFile::exists(cluster.path(QStringLiteral("var/db/statistics.db"))));
    // A single server's type may be written quoted.
    TestInstallation quoted;
    // Spaces around the equals sign and quotes around the value must read the same as the plain
    // form; the database file appearing shows that SQLITE was recognised.
    quoted.writeFile(QStringLiteral("etc/kovo_database.ini"), "kovo.database.type = \"SQLITE\"\n");
    ASSERT_TRUE(quoted.runInstallScript(QStringLiteral("KovoInstallNode.cmake"), &error)) << error.toStdString();
    EXPECT_TRUE(QFile::exists(quoted.path(QStringLiteral("var/db/nca.db"))));
}
