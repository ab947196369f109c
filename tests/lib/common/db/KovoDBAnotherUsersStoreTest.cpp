// Root's reads of a database in a daemon's store folder of another user
// (www-data here), while a process of that user writes it as the daemon does:
// every committed row seen, under SQLite's own locking, and nothing opened
// there but that user's plain files, nothing made.
#include "ForkedChild.h"
#include "KDbStoreVfs.h"
#include "KDbTestSupport.h"
#include "KException.h"
#include "KovoDB.h"
#include "OtherUserSqliteWriter.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{
// As the node agent does at its start.
const bool s_storeReader = KDbStoreVfs::install();

const uid_t kUser = OtherUserSqliteWriter::WebServerUser;

struct Read
{
    bool ok = false;
    qint64 count = -1;
    QString error;
};

QStringList inserts(int rows)
{
    QStringList statements;
    for (int i = 0; i < rows; ++i)
        statements << QStringLiteral("INSERT INTO t VALUES (%1)").arg(i);
    return statements;
}

class KovoDBAnotherUsersStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give the store to another user";
        // The other user must reach the store through the tree.
        ASSERT_EQ(::chmod(QFile::encodeName(inst.root()).constData(), 0755), 0);
        makeStore();
        KovoDB::setLogStream(log.id());
    }
    void TearDown() override { KovoDB::setLogStream(KDebug::STDERR); }

    /// An empty store folder of the other user's, as root's start makes it.
    void makeStore()
    {
        QDir(store).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(store));
        const QByteArray native = QFile::encodeName(store);
        ASSERT_EQ(::chown(native.constData(), kUser, kUser), 0);
        ASSERT_EQ(::chmod(native.constData(), 0755), 0);
    }
    void setJournalMode(const char* mode)
    {
        QByteArray lines = "kovo.database.type=SQLITE\n";
        if (*mode)
            lines += QByteArray("kovo.database.sqlite_journal_mode=") + mode + '\n';
        inst.writeFile(QStringLiteral("etc/kovo_database.ini"), lines);
    }
    QString file(const char* suffix = "") const { return db + QLatin1String(suffix); }

    /// Root's count of the rows through KovoDB::get.
    Read read()
    {
        Read result;
        {
            try {
                QSqlDatabase monitor = KovoDB::get(KovoDB::MONITOR, QStringLiteral("read"), inst.root());
                QSqlQuery q(monitor);
                if (q.exec(QStringLiteral("SELECT count(*) FROM t")) && q.next()) {
                    result.ok = true;
                    result.count = q.value(0).toLongLong();
                } else {
                    result.error = q.lastError().text();
                }
                q.finish();
                monitor.close();
            } catch (const KException& e) {
                result.error = QString::fromUtf8(e.what());
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("read"));
        return result;
    }

    /// What the folder holds: name, kind, owner and links of each entry.
    QStringList listing() const
    {
        QStringList entries;
        for (const QString& name :
             QDir(store).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
            struct stat info;
            if (::lstat(QFile::encodeName(store + QLatin1Char('/') + name).constData(), &info) != 0)
                continue;
            entries << QStringLiteral("%1 %2 uid %3 links %4")
                           .arg(name, QString::number(info.st_mode & S_IFMT, 8), QString::number(info.st_uid),
                                QString::number(info.st_nlink));
        }
        return entries;
    }

    /// A database only root may read, with 777 rows of its own.
    QString rootOnlyDatabase()
    {
        const QString path = inst.path(QStringLiteral("etc/root-only.db"));
        QStringList statements{QStringLiteral("CREATE TABLE t (n INTEGER)"),
                               QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                              "WHERE x < 777) INSERT INTO t SELECT x FROM c")};
        {
            QSqlDatabase make = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("root"));
            make.setDatabaseName(path);
            EXPECT_TRUE(make.open());
            for (const QString& sql : statements)
                EXPECT_TRUE(QSqlQuery(make).exec(sql)) << sql.toStdString();
            make.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("root"));
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
        return path;
    }

    TestInstallation inst;
    TestLogCapture log;
    const QString store = inst.path(QStringLiteral("var/db/eventd"));
    const QString db = store + QStringLiteral("/monitor.db");
};

QByteArray digest(const QString& path)
{
    return QCryptographicHash::hash(TestFiles::read(path), QCryptographicHash::Sha256).toHex();
}
} // namespace

// The writer's rows still in its write-ahead log, not yet in the database
// file, are counted.
TEST_F(KovoDBAnotherUsersStoreTest, RowsInTheWriteAheadLogAreCounted)
{
    setJournalMode("WAL");
    OtherUserSqliteWriter writer(db, QStringList{QStringLiteral("PRAGMA journal_mode=WAL"),
                                                 QStringLiteral("PRAGMA wal_autocheckpoint=0"),
                                                 QStringLiteral("CREATE TABLE t (n INTEGER)")} +
                                         inserts(200));
    ASSERT_TRUE(writer.ready());
    ASSERT_GT(QFileInfo(file("-wal")).size(), 0);
    const QStringList before = listing();
    const Read first = read();
    ASSERT_TRUE(first.ok) << first.error.toStdString();
    EXPECT_EQ(first.count, 200);
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(writer.release(), 0);
    EXPECT_TRUE(log.linesWith(QStringLiteral("another user's store")).isEmpty()) << log.text().toStdString();
}

// Root counts in a loop while the other user commits 20 rows a transaction:
// no read fails, none counts fewer rows than the one before. The writer waits
// for one of root's reads before every tenth transaction, so that reads fall
// between its transactions and, unsynchronised, among them; it stays
// connected until root has counted every row, as a running daemon does (the
// last connection to a database in WAL mode removes its write-ahead log,
// which a reader of another user's store does not make again).
TEST_F(KovoDBAnotherUsersStoreTest, ReadsBesideTheWriterNeverFailAndNeverGoBack)
{
    const int transactions = 150;
    const int rows = 20;
    for (const char* mode : {"", "WAL"}) {
        SCOPED_TRACE(*mode ? mode : "rollback journal");
        makeStore();
        setJournalMode(mode);
        QStringList setup{QStringLiteral("CREATE TABLE t (n INTEGER)")};
        if (*mode)
            setup.prepend(QStringLiteral("PRAGMA journal_mode=%1").arg(QLatin1String(mode)));
        OtherUserSqliteWriter writer(db, setup, [&](const OtherUserSqliteWriter::Side& side) {
            for (int t = 0; t < transactions; ++t) {
                if (t % 10 == 0 && !side.waitForNextSignal())
                    return 1;
                if (!side.exec(QStringLiteral("BEGIN")))
                    return 2;
                for (const QString& insert : inserts(rows)) {
                    if (!side.exec(insert))
                        return 3;
                }
                if (!side.exec(QStringLiteral("COMMIT")))
                    return 4;
            }
            return side.waitForRelease() ? 0 : 5;
        });
        ASSERT_TRUE(writer.ready());
        int reads = 0;
        int failures = 0;
        int lower = 0;
        int between = 0;
        QString firstFailure;
        qint64 last = 0;
        const QDeadlineTimer deadline(120000);
        while (last < transactions * rows && !writer.hasEnded()) {
            ASSERT_FALSE(deadline.hasExpired()) << "the writer did not come through; " << reads << " reads";
            const Read r = read();
            ++reads;
            if (!r.ok) {
                if (failures++ == 0)
                    firstFailure = r.error;
            } else {
                lower += r.count < last ? 1 : 0;
                between += r.count > 0 && r.count < transactions * rows ? 1 : 0;
                last = r.count;
            }
            writer.signal();
        }
        const Read final = read();
        EXPECT_TRUE(final.ok) << final.error.toStdString();
        EXPECT_EQ(final.count, transactions * rows);
        EXPECT_EQ(writer.release(), 0);
        EXPECT_EQ(failures, 0) << "of " << reads << " reads; the first: " << firstFailure.toStdString();
        EXPECT_EQ(lower, 0) << "of " << reads << " reads";
        EXPECT_GT(between, 0) << "no read fell among the transactions";
    }
}

// The other user holds its database locked, as long as it likes: root's read
// gives up after a few seconds, whatever busy time-out the settings give its
// own databases, and the lock is still held when it does.
TEST_F(KovoDBAnotherUsersStoreTest, ALockTheUserHoldsEndsTheReadInSeconds)
{
    inst.writeFile(QStringLiteral("etc/kovo_database.ini"),
                   "kovo.database.type=SQLITE\nkovo.database.connect_options=QSQLITE_BUSY_TIMEOUT=600000\n");
    OtherUserSqliteWriter writer(db, {QStringLiteral("CREATE TABLE t (n INTEGER)"), QStringLiteral("BEGIN EXCLUSIVE"),
                                      QStringLiteral("INSERT INTO t VALUES (1)")});
    ASSERT_TRUE(writer.ready());
    ForkedChild::runTest(
        [&]() {
            const Read r = read();
            EXPECT_FALSE(r.ok) << "counted " << r.count;
            EXPECT_TRUE(r.error.contains(QStringLiteral("database is locked"))) << r.error.toStdString();
        },
        60000);
    EXPECT_FALSE(writer.hasEnded());
    EXPECT_EQ(writer.release(), 0);
}

// What the other user may put at a name of the database: root's read neither
// follows nor waits on it, counts nothing through it and answers as for an
// unreadable database; the reason is logged once however often root reads;
// nothing in the folder is made or changed.
TEST_F(KovoDBAnotherUsersStoreTest, AnythingButTheUsersPlainFileIsRefusedAtOnce)
{
    enum Kind
    {
        Fifo,
        Link,
        HardLink,
        Directory,
        RootsFile,
        Device
    };
    const struct
    {
        const char* suffix;
        Kind kind;
        const char* mode; ///< the writer's journal mode; WAL keeps the writer open
        const char* reason;
    } cases[] = {
        {"", Fifo, "", "is a FIFO, not a plain file"},
        {"", Link, "", "is a link, which is not followed"},
        {"", HardLink, "", "has 2 hard links, not one"},
        {"", Directory, "", "is a directory, not a plain file"},
        {"", RootsFile, "", "belongs to uid 0, not to the folder's user 33"},
        {"", Device, "", "is a character device, not a plain file"},
        {"-journal", Fifo, "", "is a FIFO, not a plain file"},
        {"-journal", Link, "", "is a link, which is not followed"},
        {"-wal", Fifo, "WAL", "is a FIFO, not a plain file"},
        {"-wal", Link, "WAL", "is a link, which is not followed"},
        {"-wal", Directory, "WAL", "is a directory, not a plain file"},
        {"-shm", Fifo, "WAL", "is a FIFO, not a plain file"},
        {"-shm", Link, "WAL", "is a link, which is not followed"},
    };
    const QString rootDb = rootOnlyDatabase();
    const QByteArray rootDigest = digest(rootDb);
    for (const auto& c : cases) {
        const QString planted = file(c.suffix);
        SCOPED_TRACE(QStringLiteral("%1 %2").arg(planted).arg(int(c.kind)).toStdString());
        makeStore();
        setJournalMode(c.mode);
        QStringList setup{QStringLiteral("CREATE TABLE t (n INTEGER)"), QStringLiteral("INSERT INTO t VALUES (1)")};
        if (*c.mode)
            setup.prepend(QStringLiteral("PRAGMA journal_mode=%1").arg(QLatin1String(c.mode)));
        OtherUserSqliteWriter writer(db, setup);
        ASSERT_TRUE(writer.ready());
        if (!*c.mode) {
            ASSERT_EQ(writer.release(), 0);
        }
        const QByteArray native = QFile::encodeName(planted);
        ::unlink(native.constData());
        int made = 0;
        switch (c.kind) {
        case Fifo:
            made = ::mkfifo(native.constData(), 0666);
            break;
        case Link:
            made = ::symlink(QFile::encodeName(rootDb).constData(), native.constData());
            break;
        case HardLink:
            made = ::link(QFile::encodeName(rootDb).constData(), native.constData());
            break;
        case Directory:
            made = ::mkdir(native.constData(), 0777);
            break;
        case RootsFile:
            made = QFile::copy(rootDb, planted) ? 0 : -1;
            break;
        case Device:
            made = ::mknod(native.constData(), S_IFCHR | 0666, makedev(1, 3));
            break;
        }
        if (made != 0 && c.kind == Device) {
            // A container may refuse to make device nodes.
            std::printf("no device node made (%s): row skipped\n", std::strerror(errno));
            continue;
        }
        ASSERT_EQ(made, 0) << std::strerror(errno);
        // What the user could not give away is its own.
        if (c.kind != HardLink && c.kind != RootsFile) {
            ASSERT_EQ(::lchown(native.constData(), kUser, kUser), 0);
        }
        const QStringList before = listing();

        // A read that waits on what it opens would never end: the child is
        // killed at its limit and the test fails.
        ForkedChild::runTest(
            [&]() {
                for (int attempt = 0; attempt < 2; ++attempt) {
                    const Read r = read();
                    EXPECT_FALSE(r.ok) << "counted " << r.count;
                    EXPECT_NE(r.count, 777);
                    EXPECT_TRUE(r.error.startsWith(QStringLiteral("Unable to connect to sqlite database at ") + db))
                        << r.error.toStdString();
                }
            },
            30000);
        const QStringList lines = log.linesWith(planted + QLatin1Char(' ') + QLatin1String(c.reason));
        EXPECT_EQ(lines.size(), 1) << log.text().toStdString();
        if (!lines.isEmpty()) {
            EXPECT_TRUE(
                lines.first().contains(QStringLiteral("The database %1 of another user's store is not read").arg(db)))
                << lines.first().toStdString();
        }
        EXPECT_EQ(listing(), before);
        EXPECT_EQ(digest(rootDb), rootDigest);
        EXPECT_EQ(writer.release(), 0);
        ::unlink(native.constData());
        ::rmdir(native.constData());
    }
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(rootDb).constData(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

static ::testing::Environment* const s_app = ::testing::AddGlobalTestEnvironment(new KDbTestApp);
