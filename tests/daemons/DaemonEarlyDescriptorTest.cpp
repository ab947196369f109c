// A database of the installation that root's start takes back from the user
// an earlier recipe gave var/db becomes a new file of root's, which no
// descriptor opened before reaches; so root never exchanges one that a
// process holds open (whatever it wrote then would be lost in the file moved
// aside): the start refuses in one line naming the file and its holder, and
// everything stays as it was; once let go, the start goes on.
#include "DaemonStoreNode.h"
#include "OtherUserSqliteWriter.h"

#include <gtest/gtest.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>

#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
using DaemonStore::statOf;

/// The databases that stay in var/db, root's, and the group a fresh
/// installation gives each (the web server's for the GUI's).
struct Database
{
    const char* name;
    bool webServersGroup;
};
const Database kDatabases[] = {
    {"nca.db", false}, {"statistics.db", false}, {"pagecache_purge.db", false}, {"deployment.db", true}};

class DaemonEarlyDescriptorTest : public DaemonStore::StoreNodeTest
{
protected:
    /// What the test compares of a database: its bytes and what SQLite reads
    /// in it.
    struct Content
    {
        QByteArray bytes;
        QList<QStringList> rows;
        bool operator==(const Content& other) const { return bytes == other.bytes && rows == other.rows; }
    };
    Content contentOf(const char* name) const
    {
        const QString file = node.path("var/db/") + QLatin1String(name);
        return {TestFiles::read(file),
                TestSqlScript::rowsOfSqliteFile(file, QStringLiteral("SELECT type, name, sql FROM sqlite_master "
                                                                     "ORDER BY name")) +
                    TestSqlScript::rowsOfSqliteFile(file, QStringLiteral("PRAGMA user_version"))};
    }
    /// Owner, group, mode and links, to compare.
    static std::string formOf(const QString& file)
    {
        const struct stat info = statOf(file);
        if (info.st_mode == 0)
            return "nothing";
        return QStringLiteral("%1:%2 %3 %4 links")
            .arg(QString::number(info.st_uid), QString::number(info.st_gid), QString::number(info.st_mode, 8),
                 QString::number(info.st_nlink))
            .toStdString();
    }
};

// A process of that user with each database open, as a hosted script keeps
// one: whatever it would write after the take-back would go into the file
// moved aside, so root's start refuses in one line naming a holder by pid,
// program and user, and changes nothing; once they let go, the start goes on
// and root's databases are new files with every row.
TEST_F(DaemonEarlyDescriptorTest, ADatabaseHeldOpenRefusesTheStartNamingItsHolder)
{
    oneJobOfRootsTaskd();
    ASSERT_TRUE(theEarlierRecipe());
    std::vector<std::unique_ptr<OtherUserSqliteWriter>> writers;
    std::vector<Content> before;
    for (const Database& db : kDatabases) {
        before.push_back(contentOf(db.name));
        writers.push_back(std::make_unique<OtherUserSqliteWriter>(
            node.path("var/db/") + QLatin1String(db.name), QStringList{QStringLiteral("SELECT count(*) FROM sqlite_master")}));
        ASSERT_TRUE(writers.back()->ready()) << db.name;
    }

    const ScriptRun refused = theReadmeRecipe();
    EXPECT_NE(refused.code, 0) << refused.said.constData();
    const QList<QByteArray> lines = refused.said.trimmed().split('\n');
    const QByteArray refusal = lines.value(lines.size() - 1);
    EXPECT_TRUE(refusal.startsWith("cannot take back ")) << refused.said.constData();
    EXPECT_TRUE(refusal.contains(", user www-data): end it, then start again; it and its journals stay as they are"))
        << refused.said.constData();
    bool named = false;
    for (const auto& writer : writers)
        named = named || refusal.contains(": it is held open by pid " + QByteArray::number(writer->pid()) + " (");
    EXPECT_TRUE(named) << refused.said.constData();
    EXPECT_EQ(node.daemonPid("taskd"), 0);
    EXPECT_TRUE(node.takenBack().isEmpty());
    for (size_t i = 0; i < std::size(kDatabases); ++i)
        EXPECT_TRUE(contentOf(kDatabases[i].name) == before[i]) << kDatabases[i].name << " changed";

    std::vector<ino_t> old;
    for (size_t i = 0; i < writers.size(); ++i) {
        EXPECT_EQ(writers[i]->release(), 0) << kDatabases[i].name;
        old.push_back(statOf(node.path("var/db/") + QLatin1String(kDatabases[i].name)).st_ino);
    }
    expectStarted("taskd", node.script("taskd", "start"));
    for (size_t i = 0; i < std::size(kDatabases); ++i) {
        const Database& db = kDatabases[i];
        const QString file = node.path("var/db/") + QLatin1String(db.name);
        EXPECT_NE(statOf(file).st_ino, old[i]) << db.name;
        const QString gid = QString::number(db.webServersGroup ? node.webGid() : 0);
        EXPECT_EQ(formOf(file), QStringLiteral("0:%1 100660 1 links").arg(gid).toStdString()) << db.name;
    }
    EXPECT_EQ(node.storeJob(), "2");
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
    EXPECT_EQ(node.jobIds(), (QStringList{"1", "2"}));
}

// The node agent's database held by that user in a write transaction (its
// journal written, its exclusive lock held).
TEST_F(DaemonEarlyDescriptorTest, ADatabaseHeldLockedRefusesTheStartAndStaysAsItWas)
{
    oneJobOfRootsTaskd();
    ASSERT_TRUE(theEarlierRecipe());
    const QString nca = node.path("var/db/nca.db");
    const QString tasks = QStringLiteral("SELECT count(*) FROM NCA_TASKS");
    const QList<QStringList> rows = TestSqlScript::rowsOfSqliteFile(nca, tasks);
    ASSERT_FALSE(rows.isEmpty());
    auto writer = std::make_unique<OtherUserSqliteWriter>(
        nca, QStringList{QStringLiteral("BEGIN EXCLUSIVE"),
                         QStringLiteral("INSERT INTO NCA_TASKS (NODE_ID, TASK_ID, EXTRA_DATA) VALUES (0, 7, '')")});
    ASSERT_TRUE(writer->ready());
    const auto state = [&] {
        std::string seen;
        for (const QString& file : {nca, nca + QStringLiteral("-journal"), nca + QStringLiteral("-wal")})
            seen += file.mid(file.lastIndexOf(QLatin1Char('/')) + 1).toStdString() + ' ' + formOf(file) + ' ' +
                    QCryptographicHash::hash(TestFiles::read(file), QCryptographicHash::Sha1).toHex().toStdString() +
                    "; ";
        return seen;
    };
    const std::string before = state();
    ASSERT_NE(formOf(nca + QStringLiteral("-journal")), "nothing");

    const ScriptRun refused = theReadmeRecipe();
    EXPECT_NE(refused.code, 0) << refused.said.constData();
    int naming = 0;
    for (const QByteArray& line : refused.said.split('\n'))
        naming += line.contains(QFile::encodeName(nca));
    EXPECT_EQ(naming, 1) << refused.said.constData();
    EXPECT_EQ(node.daemonPid("taskd"), 0);
    EXPECT_EQ(state(), before);

    // Let go (its transaction rolled back), the start goes on.
    EXPECT_EQ(writer->release(), 0);
    writer.reset();
    expectStarted("taskd", node.script("taskd", "start"));
    EXPECT_EQ(formOf(nca), "0:0 100660 1 links");
    EXPECT_EQ(TestSqlScript::rowsOfSqliteFile(nca, tasks), rows);
    EXPECT_EQ(node.storeJob(), "2");
}
} // namespace
