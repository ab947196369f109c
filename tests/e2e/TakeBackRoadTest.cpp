// Root's node agent on an installation whose var/db and databases an earlier
// recipe gave the web server's user: the agent holds its database open, so
// the take-back that its start of the event daemon would make refuses,
// naming the agent and how to stop it, and changes nothing the agent uses:
// no write of the agent's is refused or lost and the GUI's tasks are carried
// out. Stopped as the line says, root's start of the event daemon takes
// var/db back, and the agent then works on its database made anew.
#include "DaemonUsersNode.h"
#include "TestFiles.h"
#include "TestSqlScript.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
uid_t ownerOf(const QString& file)
{
    struct stat info = {};
    ::lstat(QFile::encodeName(file).constData(), &info);
    return info.st_uid;
}

class TakeBackRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the agent is root's, the earlier recipe's var/db the web server's user's";
        ASSERT_TRUE(node.ready());
    }
    /// The GUI's task of writing the page cache's rules, carried out.
    ::testing::AssertionResult aTaskIsCarriedOut()
    {
        const qint64 task = node.gui().insertTask(0, 26);
        if (task <= 0)
            return ::testing::AssertionFailure() << node.gui().error().toStdString();
        if (!node.waitForTaskDone(task))
            return ::testing::AssertionFailure() << "task " << task << " was not carried out:\n"
                                                 << node.agent().log().toStdString();
        return ::testing::AssertionSuccess();
    }

    DaemonUsersNode node{DaemonUsersNode::Agent};
    const QString db = node.installedPath(QStringLiteral("var/db"));
    const QString nca = node.installedPath(QStringLiteral("var/db/nca.db"));
};
} // namespace

TEST_F(TakeBackRoad, TheAgentHoldingItsDatabaseIsNamedAndLosesNoWrite)
{
    const uid_t web = uid_t(node.web().uid);
    ASSERT_EQ(::chown(QFile::encodeName(db).constData(), web, uid_t(-1)), 0);
    for (const char* name : {"nca.db", "statistics.db", "pagecache_purge.db"})
        ASSERT_EQ(::chown(QFile::encodeName(db + QLatin1Char('/') + QLatin1String(name)).constData(), web, uid_t(-1)), 0)
            << name;
    ASSERT_TRUE(node.startAgent());
    const QByteArray refusal = "cannot take back " + QFile::encodeName(nca) + " from uid " + QByteArray::number(web) +
                               ": it is held open by nca (pid " + QByteArray::number(node.agent().pid()) +
                               ", user root): stop it with kill -TERM " + QByteArray::number(node.agent().pid()) +
                               ", then start again; it and its journals stay as they are";
    EXPECT_TRUE(node.agent().waitForLog(QString::fromUtf8(refusal))) << node.agent().log().toStdString();
    EXPECT_TRUE(aTaskIsCarriedOut());
    EXPECT_TRUE(aTaskIsCarriedOut());
    EXPECT_EQ(ownerOf(nca), web);
    EXPECT_FALSE(node.agent().log().contains(QLatin1String("readonly database"))) << node.agent().log().toStdString();
    EXPECT_TRUE(node.agent().running());

    // As the line says: the agent stopped, the event daemon's start takes
    // var/db back, and the agent carries on with its tasks.
    const int tasks = TestSqlScript::rowsOfSqliteFile(nca, QStringLiteral("SELECT count(*) FROM NCA_NOTIFICATIONS"))
                          .value(0)
                          .value(0)
                          .toInt();
    ASSERT_EQ(node.agent().terminate(), 0);
    const DaemonUsersNode::ScriptRun started = node.root("eventd", "start");
    EXPECT_EQ(started.code, 0) << started.output.toStdString();
    EXPECT_TRUE(started.output.contains(QLatin1String("took back "))) << started.output.toStdString();
    EXPECT_EQ(ownerOf(nca), 0u);
    EXPECT_EQ(ownerOf(db), 0u);
    EXPECT_GE(TestSqlScript::rowsOfSqliteFile(nca, QStringLiteral("SELECT count(*) FROM NCA_NOTIFICATIONS"))
                  .value(0)
                  .value(0)
                  .toInt(),
              tasks);
    TestFiles::write(node.path(QStringLiteral("var/log/nca.log")), QByteArray());
    ASSERT_TRUE(node.startAgent());
    EXPECT_TRUE(aTaskIsCarriedOut());
    EXPECT_FALSE(node.agent().log().contains(QLatin1String("cannot take back"))) << node.agent().log().toStdString();
}
