// The store reader itself, run by the node agent's runner as root on the
// event daemon's store of the web server's user (written by a process of
// that user), and on root's database that user may write: the routes
// counted, write-ahead log included; what that user can put in the file or
// at its name (a link, a FIFO, a file of its own that only root could read,
// a view that never ends, a join that would take minutes, a corrupt page, no
// database at all) fails that read alone, in one reason line and within the
// limit; root's own database is not read at all. And a shared-memory file
// that user shrinks again and again under the reads costs the reader at
// worst, never the runner.
#include "DaemonBinaries.h"
#include "MonitorRouteStore.h"
#include "NCAStoreReadRequests.h"
#include "NCAStoreReader.h"
#include "OtherUserSqliteWriter.h"
#include "TestFiles.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace
{
const uid_t kUser = OtherUserSqliteWriter::WebServerUser;

using MonitorRouteStore::routes;
using MonitorRouteStore::tables;

class NCAStoreReadProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give the store to another user";
        ASSERT_TRUE(dir.isValid());
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        ASSERT_TRUE(QDir().mkpath(store));
        ASSERT_EQ(::chown(QFile::encodeName(store).constData(), kUser, kUser), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(store).constData(), 0750), 0);
    }

    /// The store's database as that user writes it.
    void write(const QStringList& statements)
    {
        OtherUserSqliteWriter writer(monitorDb, statements);
        ASSERT_TRUE(writer.ready());
        ASSERT_EQ(writer.release(), 0);
    }
    NCAStoreReader::Outcome countRoutes(const QString& file)
    {
        return NCAStoreReader(daemonBinary("storeread"), NCAStoreReader::LimitMs)
            .run({QLatin1String(NCAStoreReadRequests::MonitorRoutes), file, QStringLiteral("0")});
    }

    QTemporaryDir dir;
    const QString store = dir.filePath(QStringLiteral("eventd"));
    const QString monitorDb = store + QStringLiteral("/monitor.db");
};
} // namespace

TEST_F(NCAStoreReadProgramTest, RoutesInTheWriteAheadLogBesideTheWriterAreCounted)
{
    OtherUserSqliteWriter writer(monitorDb, QStringList{QStringLiteral("PRAGMA journal_mode=WAL"),
                                                        QStringLiteral("PRAGMA wal_autocheckpoint=0")} +
                                                tables() + routes(200));
    ASSERT_TRUE(writer.ready());
    ASSERT_GT(QFileInfo(monitorDb + QStringLiteral("-wal")).size(), 0);
    const NCAStoreReader::Outcome outcome = countRoutes(monitorDb);
    EXPECT_TRUE(outcome.done) << outcome.reason.toStdString();
    EXPECT_EQ(outcome.count, 200);
    EXPECT_EQ(writer.release(), 0);
}

TEST_F(NCAStoreReadProgramTest, WhatTheStoresUserPutsThereFailsThatReadAloneWithinTheLimit)
{
    // Routes in a database only root may read, outside the store.
    const QString rootDb = dir.filePath(QStringLiteral("root-only.db"));
    const QByteArray rootNative = QFile::encodeName(rootDb);
    {
        OtherUserSqliteWriter writer(rootDb, tables() + routes(7), OtherUserSqliteWriter::Body(), 0);
        ASSERT_TRUE(writer.ready());
        ASSERT_EQ(writer.release(), 0);
    }
    ASSERT_EQ(::chmod(rootNative.constData(), 0600), 0);
    const QByteArray native = QFile::encodeName(monitorDb);
    const auto plant = [&](int made) { ASSERT_EQ(made, 0) << std::strerror(errno); };
    const auto corruptPage = [&](int page) {
        QFile file(monitorDb);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(qint64(page - 1) * 4096));
        ASSERT_EQ(file.write(QByteArray(16, '\xff')), 16);
    };
    const struct
    {
        const char* what;
        std::function<void()> make;
        QString reason;
    } cases[] = {
        {"a FIFO", [&] { plant(::mkfifo(native.constData(), 0666) || ::lchown(native.constData(), kUser, kUser)); },
         monitorDb + QStringLiteral(" is a FIFO, not a plain file")},
        {"a link to root's database",
         [&] {
             plant(::symlink(rootNative.constData(), native.constData()) || ::lchown(native.constData(), kUser, kUser));
         },
         monitorDb + QStringLiteral(" is a link, which is not followed")},
        {"a hard link to root's database", [&] { plant(::link(rootNative.constData(), native.constData())); },
         monitorDb + QStringLiteral(" has 2 hard links, not one")},
        {"a file of its own only root could read",
         [&] {
             write(tables() + routes(3));
             plant(::chmod(native.constData(), 0));
         },
         QStringLiteral("unable to open database file")},
        {"a view that never ends",
         [&] {
             write(tables() + QStringList{
                                  QStringLiteral("ALTER TABLE events RENAME TO kept"),
                                  QStringLiteral("CREATE VIEW events AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                                                 "SELECT x + 1 FROM c) SELECT x AS cluster_issue_id, x AS "
                                                 "last_timestamp FROM c"),
                              });
         },
         QStringLiteral("stopped after 4 s, the reader's limit")},
        // Twenty thousand requests of one issue seen twenty thousand times:
        // four hundred million rows to count.
        {"a join that would take minutes", [&] { write(tables() + routes(20000, 1)); },
         QStringLiteral("stopped after 4 s, the reader's limit")},
        {"a corrupt page",
         [&] {
             write(tables() + routes(5));
             corruptPage(2);
         },
         QStringLiteral("database disk image is malformed")},
        {"no database",
         [&] {
             write(tables());
             TestFiles::write(monitorDb, QByteArray(8192, 'x'));
         },
         QStringLiteral("file is not a database")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(native.constData());
        c.make();
        QElapsedTimer clock;
        clock.start();
        const NCAStoreReader::Outcome outcome = countRoutes(monitorDb);
        EXPECT_LT(clock.elapsed(), NCAStoreReader::LimitMs);
        EXPECT_FALSE(outcome.done) << outcome.count;
        EXPECT_EQ(outcome.reason, c.reason);
    }
    struct stat info;
    ASSERT_EQ(::stat(rootNative.constData(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u);
}

// In a folder of root's: a database of the web server's user is read as that
// user, one of root's not at all.
TEST_F(NCAStoreReadProgramTest, InAFolderOfRootsTheFilesUserCountsAndRootsFileIsNotRead)
{
    const QString webDb = dir.filePath(QStringLiteral("web.db"));
    const QString rootDb = dir.filePath(QStringLiteral("monitor.db"));
    for (const auto& file : {std::make_pair(webDb, kUser), std::make_pair(rootDb, uid_t(0))}) {
        // Made by root in root's folder, as the node agent makes the per-URL
        // statistics, then given to the user.
        OtherUserSqliteWriter writer(file.first, tables() + routes(7), OtherUserSqliteWriter::Body(), 0);
        ASSERT_TRUE(writer.ready());
        ASSERT_EQ(writer.release(), 0);
        ASSERT_EQ(::chown(QFile::encodeName(file.first).constData(), file.second, file.second), 0);
    }
    const NCAStoreReader::Outcome web = countRoutes(webDb);
    EXPECT_TRUE(web.done) << web.reason.toStdString();
    EXPECT_EQ(web.count, 7);
    // Only root could read it now: the reader, that user, cannot.
    ASSERT_EQ(::chmod(QFile::encodeName(webDb).constData(), 0), 0);
    EXPECT_EQ(countRoutes(webDb).reason, QStringLiteral("unable to open database file"));
    const NCAStoreReader::Outcome root = countRoutes(rootDb);
    EXPECT_FALSE(root.done);
    EXPECT_EQ(root.reason, QStringLiteral("%1 is root's: only another user's data is read here").arg(rootDb));
}

// In a folder of root's: root's database that the web server's group may
// write (or everyone) is read and changed as the web server's user, with that
// group alone; one that group may not write is not read at all. That user
// cannot make files in root's folder: with a rollback journal both go
// through, the change's journal kept in memory; in WAL mode both go through while a
// connection of root's holds the database (its write-ahead log and shared
// memory there, with the database's owner and mode), and both are refused
// while none does.
TEST_F(NCAStoreReadProgramTest, InAFolderOfRootsRootsFileTheWebServerMayWriteIsReadAsThatUser)
{
    NCAStoreReader::WebServer web;
    web.uid = kUser;
    web.gid = kUser;
    const NCAStoreReader reader(daemonBinary("storeread"), NCAStoreReader::LimitMs, web);
    const QString file = dir.filePath(QStringLiteral("monitor.db"));
    const QByteArray native = QFile::encodeName(file);
    const QString noJournal = QStringLiteral("the user %1 cannot make the journal files of %2 in %3")
                                  .arg(QString::number(kUser), file, dir.path());
    const QString rootsOwn = QStringLiteral("%1 is root's: only another user's data is read here").arg(file);
    enum Journal
    {
        Rollback,
        WalNotHeld,
        WalHeld
    };
    const struct
    {
        const char* what;
        Journal journal;
        gid_t group;
        mode_t mode;
        QString routes;
        QString change;
    } cases[] = {
        {"the group's, a rollback journal", Rollback, kUser, 0660, QString(), QString()},
        {"the group's, WAL held by root", WalHeld, kUser, 0660, QString(), QString()},
        {"the group's, WAL held by none", WalNotHeld, kUser, 0660, noJournal, noJournal},
        {"everyone's, WAL held by root", WalHeld, 0, 0666, QString(), QString()},
        {"root's group's", Rollback, 0, 0660, rootsOwn, rootsOwn},
        {"the group's to read only", Rollback, kUser, 0640, rootsOwn, rootsOwn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            ::unlink((native + suffix).constData());
        {
            OtherUserSqliteWriter writer(
                file,
                tables() + routes(7) +
                    QStringList{QStringLiteral("CREATE TABLE trace_files (trace_id TEXT)"),
                                QStringLiteral("INSERT INTO trace_files VALUES ('1')"),
                                QStringLiteral("PRAGMA journal_mode=%1")
                                    .arg(c.journal == Rollback ? QLatin1String("DELETE") : QLatin1String("WAL"))},
                OtherUserSqliteWriter::Body(), 0);
            ASSERT_TRUE(writer.ready());
            ASSERT_EQ(writer.release(), 0);
        }
        ASSERT_EQ(::chown(native.constData(), 0, c.group), 0);
        ASSERT_EQ(::chmod(native.constData(), c.mode), 0);
        std::unique_ptr<OtherUserSqliteWriter> daemon;
        if (c.journal == WalHeld) {
            daemon.reset(new OtherUserSqliteWriter(file, {QStringLiteral("SELECT count(*) FROM events")},
                                                   OtherUserSqliteWriter::Body(), 0));
            ASSERT_TRUE(daemon->ready());
        }
        const NCAStoreReader::Outcome counted =
            reader.run({QLatin1String(NCAStoreReadRequests::MonitorRoutes), file, QStringLiteral("0")});
        EXPECT_EQ(counted.reason, c.routes);
        EXPECT_EQ(counted.count, c.routes.isEmpty() ? 7 : 0);
        const NCAStoreReader::Outcome changed =
            reader.run({QLatin1String(NCAStoreReadRequests::DeleteTraceRows), file, QStringLiteral("1")});
        EXPECT_EQ(changed.reason, c.change);
        EXPECT_EQ(changed.count, c.change.isEmpty() ? 1 : 0);
        if (daemon) {
            EXPECT_EQ(daemon->release(), 0);
        }
        // Nothing of that user's is left in root's folder.
        for (const QString& name : QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
            struct stat info;
            ASSERT_EQ(::lstat(QFile::encodeName(dir.filePath(name)).constData(), &info), 0);
            EXPECT_EQ(info.st_uid, 0u) << name.toStdString();
        }
    }
}

// A folder of root's reached through a link that root placed in a folder
// only root may change (var/db kept elsewhere): root's database there that
// the web server's group may write is read as that user, as without the
// link. A link there of that user's, or one in a folder every user may
// change, leads nowhere: the read is refused.
TEST_F(NCAStoreReadProgramTest, ALinkedFolderIsFollowedOnlyWhenRootPlacedItWhereNoOtherUserMayChangeIt)
{
    NCAStoreReader::WebServer web;
    web.uid = kUser;
    web.gid = kUser;
    const NCAStoreReader reader(daemonBinary("storeread"), NCAStoreReader::LimitMs, web);
    const QString real = dir.filePath(QStringLiteral("real"));
    const QString var = dir.filePath(QStringLiteral("var"));
    ASSERT_TRUE(QDir().mkpath(real));
    ASSERT_TRUE(QDir().mkpath(var));
    const QString file = real + QStringLiteral("/monitor.db");
    {
        OtherUserSqliteWriter writer(file, tables() + routes(7), OtherUserSqliteWriter::Body(), 0);
        ASSERT_TRUE(writer.ready());
        ASSERT_EQ(writer.release(), 0);
    }
    ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 0, kUser), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0660), 0);
    const QString link = var + QStringLiteral("/db");
    const QByteArray linkNative = QFile::encodeName(link);
    ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), linkNative.constData()), 0);
    const QString through = link + QStringLiteral("/monitor.db");
    const auto count = [&] {
        return reader.run({QLatin1String(NCAStoreReadRequests::MonitorRoutes), through, QStringLiteral("0")});
    };
    const NCAStoreReader::Outcome counted = count();
    EXPECT_TRUE(counted.done) << counted.reason.toStdString();
    EXPECT_EQ(counted.count, 7);

    const QString refused = QStringLiteral("%1 is not a directory").arg(link);
    ASSERT_EQ(::lchown(linkNative.constData(), kUser, kUser), 0);
    EXPECT_EQ(count().reason, refused) << "a link of the web server's user's";
    ASSERT_EQ(::lchown(linkNative.constData(), 0, 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(var).constData(), 01777), 0);
    EXPECT_EQ(count().reason, refused) << "a link in a folder every user may change";
}

// In a folder of the installation's owner (an installation of a user's own,
// its database directory) that only the owner may change: a database of the
// web server's user is read as that user, not as the folder's.
TEST_F(NCAStoreReadProgramTest, InAFolderOfTheOwnersTheFilesUserCounts)
{
    const passwd* owner = ::getpwnam("nobody");
    if (!owner)
        GTEST_SKIP() << "needs the user nobody as the installation's owner";
    const QString webDb = dir.filePath(QStringLiteral("urlscope.db"));
    OtherUserSqliteWriter writer(webDb, tables() + routes(7), OtherUserSqliteWriter::Body(), 0);
    ASSERT_TRUE(writer.ready());
    ASSERT_EQ(writer.release(), 0);
    ASSERT_EQ(::chown(QFile::encodeName(webDb).constData(), kUser, kUser), 0);
    ASSERT_EQ(::chown(QFile::encodeName(dir.path()).constData(), owner->pw_uid, owner->pw_gid), 0);
    const NCAStoreReader::Outcome web = countRoutes(webDb);
    EXPECT_TRUE(web.done) << web.reason.toStdString();
    EXPECT_EQ(web.count, 7);
}

// The store in WAL mode held open by that user's process, which shrinks the
// shared-memory file to nothing again and again while root reads: a read
// counts the routes or says why it could not (a reader killed by SIGBUS
// among them), and the runner, which stands for the node agent, goes on.
TEST_F(NCAStoreReadProgramTest, AShrunkSharedMemoryFileCostsTheReaderAtWorst)
{
    MonitorRouteStore::SharedMemoryShrinker shrinker(monitorDb, tables() + routes(50));
    ASSERT_TRUE(shrinker.ready());
    int counted = 0, failed = 0, killed = 0;
    QString firstReason;
    for (int i = 0; i < 100; ++i) {
        const NCAStoreReader::Outcome outcome = countRoutes(monitorDb);
        if (outcome.done) {
            ++counted;
            EXPECT_EQ(outcome.count, 50);
            continue;
        }
        ++failed;
        EXPECT_FALSE(outcome.reason.isEmpty());
        if (firstReason.isEmpty())
            firstReason = outcome.reason;
        if (outcome.reason.startsWith(QLatin1String("the store reader ended by signal")))
            ++killed;
    }
    shrinker.stop();
    EXPECT_EQ(counted + failed, 100);
    RecordProperty("counted", counted);
    RecordProperty("failed", failed);
    RecordProperty("killed", killed);
    RecordProperty("first_reason", firstReason.toStdString());
}
