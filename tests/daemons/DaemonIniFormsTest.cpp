// Root's start reads what it needs of the installation's ini files as the
// daemons read them: a value written with a comment after it, in quotes, or
// with blanks around its name and the "=", is the same value to both. Each
// form for every value root's start acts by (the data and log folders and the
// web server's user and group of the global directives, taskd's job socket,
// eventd's lock file and sockets), on a node whose data and logs are not in
// var/: the README's recipe for taskd, on an installation whose data an
// earlier recipe gave the web server's user, and for eventd, each with a
// daemon of root's first.
#include "DaemonStoreNode.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using DaemonStore::statOf;
using DaemonStore::uidOf;

enum Form { Plain, TrailingComment, Quoted, BlanksAround, QuotedWithComment };

struct FormCase
{
    const char* name;
    Form form;
};
const FormCase kForms[] = {{"Plain", Plain},
                           {"TrailingComment", TrailingComment},
                           {"Quoted", Quoted},
                           {"BlanksAround", BlanksAround},
                           {"QuotedWithComment", QuotedWithComment}};

/// The line that gives directive `name` value `value` in form `form`.
QByteArray lineOf(const QByteArray& name, const QByteArray& value, Form form)
{
    switch (form) {
    case Plain: return name + '=' + value;
    case TrailingComment: return name + '=' + value + " ; the node's setting";
    case Quoted: return name + "=\"" + value + '"';
    case BlanksAround: return "  " + name + " =\t" + value + "  ";
    case QuotedWithComment: return name + " = \"" + value + "\" ; the node's setting";
    }
    return QByteArray();
}

/// `directives` written in `form` in ini file `file`, in place of every line
/// that gave them before.
void writeInForm(const QString& file, const QList<QPair<QByteArray, QByteArray>>& directives, Form form)
{
    QList<QByteArray> lines;
    for (const QByteArray& line : TestFiles::read(file).split('\n')) {
        const int eq = line.indexOf('=');
        bool given = false;
        for (const auto& directive : directives)
            given = given || (eq > 0 && line.left(eq).trimmed() == directive.first);
        if (!given)
            lines << line;
    }
    for (const auto& directive : directives)
        lines << lineOf(directive.first, directive.second, form);
    TestFiles::write(file, lines.join('\n') + '\n');
}

/// "<uid>:<gid> <mode>" of what is at `path`, or "nothing"; its kind
/// before it when it is no plain file.
std::string formOf(const QString& path)
{
    const struct stat info = statOf(path);
    if (info.st_mode == 0)
        return "nothing";
    const QString kind = S_ISSOCK(info.st_mode) ? QStringLiteral("socket ")
                         : S_ISDIR(info.st_mode) ? QStringLiteral("folder ")
                         : S_ISREG(info.st_mode) ? QString()
                                                 : QStringLiteral("other ");
    return (kind + QStringLiteral("%1:%2 %3")
                       .arg(QString::number(info.st_uid), QString::number(info.st_gid),
                            QString::number(info.st_mode & 07777, 8)))
        .toStdString();
}

class DaemonIniFormsTest : public DaemonStore::StoreNodeTest, public ::testing::WithParamInterface<int>
{
protected:
    void SetUp() override
    {
        DaemonStore::StoreNodeTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        form = kForms[GetParam()].form;
        // The logs in logs/, the web server's group's as the install step
        // leaves var/log. (The data stays in var/: the daemons read some of
        // their databases there whatever the directive says.)
        const QByteArray logs = QFile::encodeName(node.path("logs"));
        ASSERT_EQ(::mkdir(logs.constData(), 0700), 0);
        ASSERT_EQ(::chown(logs.constData(), 0, node.webGid()), 0);
        ASSERT_EQ(::chmod(logs.constData(), 01770), 0);
        writeInForm(node.path("etc/KovoGlobalDirectives.ini"),
                    {{"kovo.data_dir", QFile::encodeName(node.path("var"))},
                     {"kovo.log_dir", logs},
                     {"kovo.httpd_uid", QByteArray::number(node.webUid())},
                     {"kovo.httpd_gid", QByteArray::number(node.webGid())}},
                    form);
    }

    /// A daemon's start as the web server's user after its root's: what
    /// its output and its log hold of what an operator must look into.
    void expectStartedAsTheWebServersUser(const char* program, const char* pidName, const ScriptRun& run) const
    {
        expectStarted(program, run);
        EXPECT_FALSE(run.said.contains("ERROR")) << run.said.constData();
        EXPECT_FALSE(run.said.contains("runs without")) << run.said.constData();
        EXPECT_EQ(uidOf(node.daemonPid(pidName)), qint64(node.webUid()));
        const QString log = node.path("logs/") + QLatin1String(program) + QStringLiteral(".log");
        const struct stat handed = statOf(log);
        EXPECT_TRUE(S_ISREG(handed.st_mode) && handed.st_uid == node.webUid()) << "the log handed over: "
                                                                                << formOf(log);
        const QStringList errors =
            QString::fromUtf8(TestFiles::read(log)).split(QLatin1Char('\n')).filter(QStringLiteral(" ERROR] "));
        EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
    }

    Form form = Plain;
};

TEST_P(DaemonIniFormsTest, TheReadmeRecipeForTaskdOverAnEarlierRecipe)
{
    writeInForm(node.path("etc/taskd.ini"), {{"kovo_jobqueue.binding", "unix://jobs.sock"}}, form);
    // A database the node agent makes for the web server's processes, which
    // goes back to that user and group.
    QString error;
    ASSERT_TRUE(TestSqlScript::runOnSqliteFile(node.path("var/db/urlscope.db"),
                                               TestSqlScript::shippedScript(QStringLiteral("urlscope_sqlite_create_database.sql")),
                                               &error))
        << error.toStdString();

    // Root's taskd, which reads every value as written.
    expectStarted("taskd", node.script("taskd", "start"));
    ASSERT_EQ(node.storeJob("tmp/jobs.sock"), "1");
    EXPECT_TRUE(node.jobRan("1", "tmp/jobs.sock"));
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
    ASSERT_TRUE(S_ISREG(statOf(node.path("var/db/jobqueue.db")).st_mode));
    ASSERT_EQ(statOf(node.path("logs/taskd.log")).st_uid, 0u);

    // The earlier recipe.
    node.declare("taskd=www-data\n");
    ASSERT_TRUE(node.runLines({QStringLiteral("chown www-data \"%1\"/var/db \"%1\"/var/db/*.db").arg(node.root()),
                               QStringLiteral("chgrp www-data \"%1\"/etc/kovo_database.ini").arg(node.root())}));

    const ScriptRun restart = theReadmeRecipe();
    expectStartedAsTheWebServersUser("taskd", "taskd", restart);
    // The store made in the data folder, which is the owner's again with
    // every other database, each in the form a fresh installation gives it.
    const std::string web = std::to_string(node.webUid()) + ':' + std::to_string(node.webGid());
    EXPECT_EQ(formOf(node.path("var/db")), "folder 0:0 755");
    EXPECT_EQ(formOf(node.path("var/db/taskd")), "folder " + web + " 700");
    EXPECT_EQ(statOf(node.path("var/db/taskd/jobqueue.db")).st_uid, node.webUid());
    EXPECT_EQ(formOf(node.path("var/db/jobqueue.db")), "nothing");
    EXPECT_EQ(formOf(node.path("var/db/nca.db")), "0:0 660");
    EXPECT_EQ(formOf(node.path("var/db/deployment.db")), "0:" + std::to_string(node.webGid()) + " 660");
    EXPECT_EQ(formOf(node.path("var/db/urlscope.db")), web + " 660");
    EXPECT_EQ(formOf(node.path("tmp/jobs.sock")).rfind("socket " + web, 0), 0u)
        << "taskd's job socket: " << formOf(node.path("tmp/jobs.sock"));

    // A job runs, as that user, in the store it had.
    EXPECT_EQ(node.storeJob("tmp/jobs.sock"), "2");
    EXPECT_TRUE(node.jobRan("2", "tmp/jobs.sock"));
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
}

TEST_P(DaemonIniFormsTest, EventdOfTheWebServersUser)
{
    writeInForm(node.path("etc/eventd.ini"),
                {{"kovo_monitor.single_instance_sem", "one_eventd.sem"},
                 {"kovo_monitor.daemon.events_transport_parameter", "ev.sock"},
                 {"kovo_monitor.daemon.commands_transport_parameter", "cmd.sock"}},
                form);
    expectStarted("eventd", node.script("eventd", "start"));
    ASSERT_EQ(node.script("eventd", "stop").code, 0);
    ASSERT_TRUE(S_ISREG(statOf(node.path("var/db/monitor.db")).st_mode));
    ASSERT_EQ(statOf(node.path("logs/eventd.log")).st_uid, 0u);

    // As the README has it: the line, the database settings' group, the
    // restart.
    node.declare("eventd=www-data\n");
    ASSERT_EQ(::chown(QFile::encodeName(node.path("etc/kovo_database.ini")).constData(), uid_t(-1), node.webGid()), 0);
    const ScriptRun restart = node.script("eventd", "restart");
    expectStartedAsTheWebServersUser("eventd", "Eventd", restart);
    const std::string web = std::to_string(node.webUid()) + ':' + std::to_string(node.webGid());
    EXPECT_EQ(formOf(node.path("var/db/eventd")), "folder " + web + " 750");
    EXPECT_EQ(statOf(node.path("var/db/eventd/monitor.db")).st_uid, node.webUid());
    EXPECT_EQ(formOf(node.path("var/db/monitor.db")), "nothing");
    for (const char* socket : {"tmp/monitor_ev.sock", "tmp/monitor_cmd.sock"})
        EXPECT_EQ(formOf(node.path(socket)).rfind("socket " + web, 0), 0u) << socket << ": " << formOf(node.path(socket));
    const struct stat lock = statOf(node.path("tmp/one_eventd.sem"));
    EXPECT_TRUE(lock.st_mode == 0 || lock.st_uid == node.webUid()) << "eventd's lock file";
    ASSERT_EQ(node.script("eventd", "stop").code, 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, DaemonIniFormsTest, ::testing::Range(0, int(std::size(kForms))),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(kForms[info.param].name); });
} // namespace
