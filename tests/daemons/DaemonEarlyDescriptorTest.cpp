// A database of the installation that root's start takes back from the user
// an earlier recipe gave var/db becomes a file of root's that no descriptor
// opened before reaches: a process of that user that had it open beforehand
// writes nothing into what root then has at its name. One that user holds
// locked, so that no whole copy can be made, refuses the start in one line
// naming the file, which stays as it was; once let go, the start goes on.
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

TEST_F(DaemonEarlyDescriptorTest, ADescriptorOpenedBeforeTheTakeBackWritesNothingRootHas)
{
    oneJobOfRootsTaskd();
    ASSERT_TRUE(theEarlierRecipe());
    // A process of that user with each database open, as a hosted script
    // keeps one, which writes the header's user version (bytes 60 to 63)
    // once told to; no journal, so that it needs no name in var/db for it.
    std::vector<std::unique_ptr<OtherUserSqliteWriter>> writers;
    for (const Database& db : kDatabases) {
        writers.push_back(std::make_unique<OtherUserSqliteWriter>(
            node.path("var/db/") + QLatin1String(db.name),
            QStringList{QStringLiteral("PRAGMA journal_mode = OFF"), QStringLiteral("SELECT count(*) FROM sqlite_master")},
            [](const OtherUserSqliteWriter::Side& side) {
                return side.waitForNextSignal() && side.exec(QStringLiteral("PRAGMA user_version = 31337")) ? 0 : 1;
            }));
        ASSERT_TRUE(writers.back()->ready()) << db.name;
    }

    expectStarted("taskd", theReadmeRecipe());
    std::vector<Content> taken;
    for (const Database& db : kDatabases) {
        taken.push_back(contentOf(db.name));
        EXPECT_FALSE(taken.back().rows.isEmpty()) << db.name;
    }
    for (size_t i = 0; i < writers.size(); ++i) {
        writers[i]->signal();
        EXPECT_EQ(writers[i]->release(), 0) << kDatabases[i].name << ": the early descriptor could not write";
    }

    for (size_t i = 0; i < std::size(kDatabases); ++i) {
        const Database& db = kDatabases[i];
        EXPECT_TRUE(contentOf(db.name) == taken[i]) << db.name << " changed through a descriptor opened before";
        const QString gid = QString::number(db.webServersGroup ? node.webGid() : 0);
        EXPECT_EQ(formOf(node.path("var/db/") + QLatin1String(db.name)),
                  QStringLiteral("0:%1 100660 1 links").arg(gid).toStdString())
            << db.name;
    }
    EXPECT_EQ(node.storeJob(), "2");
    ASSERT_EQ(node.script("taskd", "stop").code, 0);
    EXPECT_EQ(node.jobIds(), (QStringList{"1", "2"}));
}

// The node agent's database held by that user in a write transaction (its
// journal written, its exclusive lock held): no whole copy can be made.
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
