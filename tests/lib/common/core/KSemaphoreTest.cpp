#include "FdCapture.h"
#include "ForkedChild.h"
#include "KException.h"
#include "KGlobals.h"
#include "KSemaphore.h"
#include "KSemaphoreImpl.h"
#include "TestFiles.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/stat.h>

namespace
{
/// Points the semaphore key files at a private directory for the test.
class KSemaphoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        qputenv("KOVO_TMPDIR", QFile::encodeName(_dir.path()));
        qunsetenv("INSTALLATION_UID");
    }
    void TearDown() override
    {
        for (const QString& name : _names)
            KGlobals::cleanupSemaphore(name, KDebug::DEVNULL);
        qunsetenv("KOVO_TMPDIR");
    }
    /// A name whose semaphore is removed after the test.
    QString use(const QString& name)
    {
        _names << name;
        return name;
    }
    QString keyFile(const QString& name) const { return _dir.filePath(QStringLiteral("ksemfile_") + name); }
    static int modeOf(const QString& path)
    {
        struct stat info;
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    }
    static int semaphoreMode(int semid)
    {
        semid_ds info;
        return ::semctl(semid, 0, IPC_STAT, &info) == 0 ? int(info.sem_perm.mode & 0777) : -1;
    }
    int idOf(const QString& name) const
    {
        QFile file(keyFile(name) + QStringLiteral("_semid"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : -1;
    }

    /// The log file's lines without "[<stream> <time> ", each ending in its last item's blank.
    static QList<QByteArray> readLines(const QString& path)
    {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        QList<QByteArray> lines;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                lines << line.mid(24);
        }
        return lines;
    }

    QTemporaryDir _dir;
    QStringList _names;
    int _extraId = -1;
};

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

TEST(KGlobalsSemFile, KeyFilePathFollowsTheEnvironment)
{
    struct Case
    {
        const char* kovoTmp;
        const char* tmp;
        const char* uid;
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"/var/k", "/t", nullptr, "x", "/var/k/ksemfile_x"},
        {nullptr, "/t", nullptr, "x", "/t/ksemfile_x"},
        {nullptr, nullptr, nullptr, "x", "/tmp/ksemfile_x"},
        {"/var/k", "/t", "5", "x", "/var/k/ksemfile_x5"},
        {nullptr, "/t", "5", "x", "/t/ksemfile_x5"},
        {nullptr, nullptr, "5", "x", "/tmp/ksemfile_x5"},
        {"", "/t", nullptr, "x", "/ksemfile_x"},
        {nullptr, nullptr, "7", "nca_rotationSem", "/tmp/ksemfile_nca_rotationSem7"},
        {"/d%1", nullptr, "%2", "n%1", "/d%1/ksemfile_n%1%2"},
    };
    const QByteArray saved[] = {qgetenv("KOVO_TMPDIR"), qgetenv("TMPDIR"), qgetenv("INSTALLATION_UID")};
    const bool wasSet[] = {qEnvironmentVariableIsSet("KOVO_TMPDIR"), qEnvironmentVariableIsSet("TMPDIR"),
                           qEnvironmentVariableIsSet("INSTALLATION_UID")};
    const char* variables[] = {"KOVO_TMPDIR", "TMPDIR", "INSTALLATION_UID"};
    for (const Case& c : cases) {
        const char* values[] = {c.kovoTmp, c.tmp, c.uid};
        for (int i = 0; i < 3; ++i)
            values[i] ? qputenv(variables[i], values[i]) : qunsetenv(variables[i]);
        EXPECT_EQ(KGlobals::makeSemFilePath(QString::fromLatin1(c.name)), QString::fromLatin1(c.expected));
    }
    for (int i = 0; i < 3; ++i)
        wasSet[i] ? qputenv(variables[i], saved[i]) : qunsetenv(variables[i]);
}

TEST_F(KSemaphoreTest, TwoProcessesCreateAndAttachOneSemaphoreWhoseValueIsSetOnce)
{
    const QString name = use(QStringLiteral("pair"));
    ForkedChild::Gate start;
    ASSERT_TRUE(start.isValid());
    pid_t children[2];
    for (pid_t& child : children) {
        child = ForkedChild::start([&]() {
            start.closeWriteEnd();
            if (!start.waitOpen())
                return 3;
            KSemaphoreImpl semaphore(3, name, KDebug::STDERR);
            if (!semaphore.isOk()) {
                std::fprintf(stderr, "%s\n", qPrintable(semaphore.errorString()));
                return 1;
            }
            // Takes one unit and leaves it to the kernel to give back.
            return semaphore.acquire(1) ? 0 : 2;
        });
    }
    EXPECT_TRUE(start.open(2));
    for (pid_t child : children)
        EXPECT_EQ(ForkedChild::wait(child), 0);

    KSemaphoreImpl attached(name, KDebug::STDERR);
    ASSERT_TRUE(attached.isOk()) << qPrintable(attached.errorString());
    EXPECT_EQ(attached.getMaxCount(), 4294967295u);
    EXPECT_EQ(attached.getCurrentCount(), 3) << "the value was set twice, or units of dead processes were kept";
    KSemaphoreImpl later(5, name, KDebug::STDERR);
    EXPECT_TRUE(later.isOk());
    EXPECT_EQ(later.getMaxCount(), 5u);
    EXPECT_EQ(later.getCurrentCount(), 3);
    EXPECT_EQ(::semctl(idOf(name), 0, GETVAL), 3) << "the id file does not name the semaphore";
    EXPECT_EQ(modeOf(keyFile(name) + QStringLiteral("_semid")), 0660);
}

TEST_F(KSemaphoreTest, UnitsHeldByAnotherProcessAreSharedAndReturnedWhenItEnds)
{
    const QString name = use(QStringLiteral("held"));
    KSemaphoreImpl semaphore(2, name, KDebug::STDERR);
    ASSERT_TRUE(semaphore.isOk()) << qPrintable(semaphore.errorString());
    ForkedChild::Gate taken, finish;
    ASSERT_TRUE(taken.isValid() && finish.isValid());
    const pid_t child = ForkedChild::start([&]() {
        taken.closeReadEnd();
        finish.closeWriteEnd();
        KSemaphoreImpl mine(name, KDebug::STDERR);
        if (!mine.isOk()) {
            std::fprintf(stderr, "attach: %s\n", qPrintable(mine.errorString()));
            return 1;
        }
        if (!mine.acquire(2)) {
            std::fprintf(stderr, "acquire: %s\n", qPrintable(mine.errorString()));
            return 2;
        }
        taken.open();
        return finish.waitOpen() ? 0 : 3;
    });
    // The child's end of the gate closes with it: a child that fails gives
    // end of file here at once.
    taken.closeWriteEnd();
    finish.closeReadEnd();
    if (!taken.waitOpen()) {
        finish.closeWriteEnd();
        FAIL() << "the child did not take the units; exit code " << ForkedChild::wait(child);
    }
    EXPECT_EQ(semaphore.getCurrentCount(), 0);
    EXPECT_FALSE(semaphore.tryAcquire(1));
    EXPECT_EQ(semaphore.errorString(), systemError(EAGAIN));
    EXPECT_TRUE(finish.open());
    EXPECT_EQ(ForkedChild::wait(child), 0);
    EXPECT_TRUE(semaphore.acquire(1));
    EXPECT_TRUE(semaphore.tryAcquire(1));
    EXPECT_EQ(semaphore.getCurrentCount(), 0);
    EXPECT_TRUE(semaphore.release(2));
    EXPECT_EQ(semaphore.getCurrentCount(), 2);
}

TEST_F(KSemaphoreTest, AnotherKeyFilesSemaphoreWithTheSameKeyIsLeftToItsOwner)
{
    // A stranger's semaphore holds this key file's ftok key (only the low bits
    // of the inode count), and the id file names the semaphore made for it.
    const QString name = use(QStringLiteral("shared"));
    const QByteArray path = QFile::encodeName(keyFile(name));
    // The key may already be another process's (the very collision this case
    // is about): a new key file, made while the taken one is kept aside so
    // that its inode cannot be reused, has another key.
    int stranger = -1;
    for (int attempt = 0; attempt < 50 && stranger < 0; ++attempt) {
        if (attempt > 0)
            QFile::rename(keyFile(name), keyFile(name) + QStringLiteral(".taken%1").arg(attempt));
        TestFiles::write(keyFile(name), "");
        stranger = ::semget(::ftok(path.constData(), 1), 1, 0660 | IPC_CREAT | IPC_EXCL);
        if (stranger < 0 && errno != EEXIST)
            break;
    }
    ASSERT_GE(stranger, 0) << std::strerror(errno);
    // Both are removed however the test ends: a left semaphore would hold its
    // key for later runs.
    struct Removed
    {
        int id;
        ~Removed() { if (id >= 0) ::semctl(id, 0, IPC_RMID); }
    } strangerRemoved{stranger};
    ASSERT_EQ(::semctl(stranger, 0, SETVAL, 7), 0);
    const int earlier = ::semget(IPC_PRIVATE, 1, 0660);
    ASSERT_GE(earlier, 0);
    Removed earlierRemoved{earlier};
    TestFiles::write(keyFile(name) + QStringLiteral("_semid"), QByteArray::number(earlier) + "\n");

    KSemaphoreImpl stray(name, KDebug::STDERR);
    EXPECT_FALSE(stray.isOk()) << "attached another file's semaphore";
    EXPECT_TRUE(stray.errorString().contains(QStringLiteral("belongs to another file"))) << qPrintable(stray.errorString());

    KSemaphoreImpl semaphore(2, name, KDebug::STDERR);
    ASSERT_TRUE(semaphore.isOk()) << qPrintable(semaphore.errorString());
    EXPECT_EQ(semaphore.getCurrentCount(), 2) << "took the stranger's semaphore and value for its own";
    EXPECT_TRUE(semaphore.tryAcquire(2));
    EXPECT_EQ(::semctl(stranger, 0, GETVAL), 7);
    EXPECT_NE(idOf(name), stranger);
    KSemaphoreImpl attached(name, KDebug::STDERR);
    ASSERT_TRUE(attached.isOk()) << qPrintable(attached.errorString());
    EXPECT_EQ(attached.getCurrentCount(), 0);
    EXPECT_EQ(modeOf(keyFile(name)), 0660);
}

TEST_F(KSemaphoreTest, ZeroUnitsAreRefused)
{
    KSemaphoreImpl semaphore(1, use(QStringLiteral("zero")), KDebug::STDERR);
    ASSERT_TRUE(semaphore.isOk());
    EXPECT_FALSE(semaphore.acquire(0));
    EXPECT_FALSE(semaphore.tryAcquire(0));
    // A zero operation would wait for the value to drop to 0.
    EXPECT_FALSE(semaphore.release(0));
    EXPECT_FALSE(semaphore.release(40000));
    EXPECT_EQ(semaphore.getCurrentCount(), 1);
}

TEST_F(KSemaphoreTest, CreatedKeyFileAndSemaphoreHaveExactlyTheGivenMode)
{
    const mode_t oldMask = ::umask(077);
    KSemaphoreImpl semaphore(1, use(QStringLiteral("mode")), 0640, KDebug::STDERR);
    ::umask(oldMask);
    ASSERT_TRUE(semaphore.isOk());
    EXPECT_EQ(modeOf(keyFile(QStringLiteral("mode"))), 0640);
    EXPECT_EQ(semaphoreMode(idOf(QStringLiteral("mode"))), 0640);
}

TEST_F(KSemaphoreTest, FailuresAreReportedThroughErrorString)
{
    KSemaphoreImpl missing(QStringLiteral("missing"), KDebug::STDERR);
    EXPECT_FALSE(missing.isOk());
    EXPECT_EQ(missing.errorString(), QStringLiteral("Failed to open semaphore file: %1. %2")
                                         .arg(keyFile(QStringLiteral("missing")), systemError(ENOENT)));
    EXPECT_FALSE(missing.acquire(1));
    EXPECT_FALSE(missing.release(1));

    // A planted link is not followed and nothing is created through it.
    const QString target = _dir.filePath(QStringLiteral("target"));
    ASSERT_TRUE(QFile::link(target, keyFile(QStringLiteral("link"))));
    KSemaphoreImpl linked(1, QStringLiteral("link"), KDebug::STDERR);
    EXPECT_FALSE(linked.isOk());
    EXPECT_EQ(linked.errorString(), QStringLiteral("Failed to open semaphore file: %1. %2")
                                        .arg(keyFile(QStringLiteral("link")), systemError(ELOOP)));
    EXPECT_FALSE(QFileInfo::exists(target));

    qputenv("KOVO_TMPDIR", QFile::encodeName(_dir.filePath(QStringLiteral("no/dir"))));
    KSemaphoreImpl noDir(1, QStringLiteral("x"), KDebug::STDERR);
    EXPECT_FALSE(noDir.isOk());
    EXPECT_TRUE(noDir.errorString().endsWith(systemError(ENOENT))) << qPrintable(noDir.errorString());
}

TEST_F(KSemaphoreTest, ASemaphoreLeftByAnEarlierKeyFileIsNotAttached)
{
    // An earlier key file's semaphore outlived its file, and the new key file
    // got an inode with the same ftok key: the semaphore predates the file.
    KSemaphoreImpl owner(0, use(QStringLiteral("reused")), KDebug::STDERR);
    ASSERT_TRUE(owner.isOk());
    const int ownerId = idOf(QStringLiteral("reused"));
    KSemaphoreImpl attached(QStringLiteral("reused"), KDebug::STDERR);
    EXPECT_TRUE(attached.isOk()) << qPrintable(attached.errorString());

    // A file's time may run a clock tick ahead of the seconds a semaphore's
    // time is counted in: stamped in the second after its semaphore's, the
    // key file is still the one it was made for.
    const QByteArray path = QFile::encodeName(keyFile(QStringLiteral("reused")));
    semid_ds made;
    union {
        int val;
        semid_ds* buf;
    } argument;
    argument.buf = &made;
    ASSERT_EQ(::semctl(ownerId, 0, IPC_STAT, argument), 0);
    const timespec nextSecond[2] = {{made.sem_ctime + 1, 999999999}, {made.sem_ctime + 1, 999999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), nextSecond, 0), 0);
    KSemaphoreImpl stampedLater(QStringLiteral("reused"), KDebug::STDERR);
    EXPECT_TRUE(stampedLater.isOk()) << qPrintable(stampedLater.errorString());
    EXPECT_TRUE(stampedLater.release(1));
    EXPECT_EQ(owner.getCurrentCount(), 1);
    EXPECT_TRUE(owner.tryAcquire(1));

    struct stat info;
    ASSERT_EQ(::stat(path.constData(), &info), 0);
    const timespec later[2] = {{info.st_atime + 5, 0}, {info.st_mtime + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), later, 0), 0);

    KSemaphoreImpl stale(QStringLiteral("reused"), KDebug::STDERR);
    EXPECT_FALSE(stale.isOk());
    EXPECT_TRUE(stale.errorString().contains(QStringLiteral("older than the file"))) << qPrintable(stale.errorString());
    EXPECT_FALSE(stale.release(1));
    EXPECT_EQ(owner.getCurrentCount(), 0);

    // Creating under that key file, even with no id file to tell, makes a
    // semaphore of its own and leaves the older one to its owner.
    ASSERT_TRUE(QFile::remove(keyFile(QStringLiteral("reused")) + QStringLiteral("_semid")));
    KSemaphoreImpl creator(1, QStringLiteral("reused"), KDebug::STDERR);
    ASSERT_TRUE(creator.isOk()) << qPrintable(creator.errorString());
    EXPECT_NE(idOf(QStringLiteral("reused")), ownerId);
    EXPECT_EQ(creator.getCurrentCount(), 1);
    EXPECT_EQ(owner.getCurrentCount(), 0);
    EXPECT_TRUE(creator.tryAcquire(1));
    EXPECT_EQ(owner.getCurrentCount(), 0);
    // The key file is the creator's now: the owner's semaphore goes by hand.
    EXPECT_EQ(::semctl(ownerId, 0, IPC_RMID), 0);
}

TEST_F(KSemaphoreTest, EveryFreshKeyFileIsAttachedToItsOwnSemaphore)
{
    // A file's time may fall into the second after its semaphore's (about
    // one key file in a hundred on a kernel with fine-grained file times):
    // each fresh key file must still be attached to, and posted through.
    int refused = 0, lost = 0;
    for (int i = 0; i < 2000; ++i) {
        KSemaphoreImpl owner(0, QStringLiteral("fresh"), KDebug::DEVNULL);
        ASSERT_TRUE(owner.isOk()) << qPrintable(owner.errorString());
        {
            KSemaphoreImpl attached(QStringLiteral("fresh"), KDebug::DEVNULL);
            if (!attached.isOk() || !attached.release(1))
                ++refused;
        }
        if (!owner.tryAcquire(1))
            ++lost;
        owner.remove();
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(lost, 0);
}

TEST_F(KSemaphoreTest, PlantedIdFileLinkIsReplacedNotWrittenThrough)
{
    const QString target = _dir.filePath(QStringLiteral("victim"));
    TestFiles::write(target, "keep\n");
    const QString idFile = keyFile(QStringLiteral("idlink")) + QStringLiteral("_semid");
    ASSERT_TRUE(QFile::link(target, idFile));
    KSemaphoreImpl semaphore(1, use(QStringLiteral("idlink")), KDebug::STDERR);
    ASSERT_TRUE(semaphore.isOk());
    EXPECT_FALSE(QFileInfo(idFile).isSymLink());
    EXPECT_EQ(modeOf(idFile), 0660);
    EXPECT_EQ(::semctl(idOf(QStringLiteral("idlink")), 0, GETVAL), 1);
    QFile victim(target);
    ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
    EXPECT_EQ(victim.readAll(), QByteArray("keep\n"));
}

TEST_F(KSemaphoreTest, RemoveDestroysTheSemaphoreAndItsFiles)
{
    KSemaphoreImpl semaphore(1, QStringLiteral("gone"), KDebug::STDERR);
    ASSERT_TRUE(semaphore.isOk());
    const int id = idOf(QStringLiteral("gone"));
    ASSERT_GE(id, 0);
    semaphore.remove();
    EXPECT_TRUE(semaphore.isOk());
    EXPECT_EQ(semaphoreMode(id), -1);
    EXPECT_FALSE(QFileInfo::exists(keyFile(QStringLiteral("gone"))));
    EXPECT_FALSE(QFileInfo::exists(keyFile(QStringLiteral("gone")) + QStringLiteral("_semid")));
    EXPECT_FALSE(semaphore.acquire(1));
    EXPECT_EQ(semaphore.errorString(), systemError(EINVAL));
}

TEST_F(KSemaphoreTest, WrapperChecksTheNameBeforeTouchingAnyFile)
{
    for (const char* bad : {"a/b", "", "my log_rotationSem", "x\xC3\xA9"}) {
        const QString name = QString::fromUtf8(bad);
        try {
            KSemaphore semaphore(1, name, KDebug::STDERR);
            ADD_FAILURE() << "no exception for " << bad;
        } catch (const KException& e) {
            EXPECT_EQ(QString::fromLatin1(e.what()), QStringLiteral("KSemaphore: invalid semaphore name %1").arg(name));
        }
        EXPECT_THROW(KSemaphore(name, KDebug::STDERR), KException);
    }
    EXPECT_TRUE(QDir(_dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

    KSemaphore semaphore(2, use(QStringLiteral("a.B-c_9")), 0600, KDebug::STDERR);
    ASSERT_TRUE(semaphore.isOk());
    EXPECT_EQ(semaphore.getMaxCount(), 2u);
    EXPECT_TRUE(semaphore.tryAcquire(1));
    EXPECT_EQ(semaphore.getCurrentCount(), 1);
    EXPECT_TRUE(semaphore.release(1));
    EXPECT_EQ(semaphore.errorString(), QString());
    semaphore.setErrorString(QStringLiteral("own"));
    EXPECT_EQ(semaphore.errorString(), QStringLiteral("own"));
}

TEST_F(KSemaphoreTest, CleanupRemovesSemaphoreKeyFileAndIdFileAndLogsEachStep)
{
    const QString logPath = _dir.filePath(QStringLiteral("cleanup.log"));
    const KDebug::StreamId log = KDebug::registerStream("cl", QFile::encodeName(logPath).constData());
    KDebug::setDebugLevel(log, KDebug::KDBG1);
    const QString key = keyFile(QStringLiteral("clean"));
    const QString idFile = key + QStringLiteral("_semid");

    struct Case
    {
        const char* name;
        std::function<QByteArray()> prepare; // gives the lines expected between the two "Removing file:" lines
    };
    const Case cases[] = {
        {"created semaphore",
         [&]() {
             KSemaphoreImpl semaphore(1, QStringLiteral("clean"), KDebug::STDERR);
             return "DBG1] Semaphore ID: " + QByteArray::number(idOf(QStringLiteral("clean"))) + " successfully removed ";
         }},
        {"never existed", [&]() { return QByteArray(); }},
        {"id file not a number",
         [&]() {
             KSemaphoreImpl semaphore(1, QStringLiteral("clean"), KDebug::STDERR);
             _extraId = idOf(QStringLiteral("clean"));
             // Keeps the key file's inode (and so its ftok key) from going to
             // another test's key file while the left-over semaphore is checked.
             ::link(QFile::encodeName(key).constData(), QFile::encodeName(key + QStringLiteral(".keep")).constData());
             QFile file(idFile);
             file.open(QIODevice::WriteOnly | QIODevice::Truncate);
             file.write("12x\n");
             return QByteArray();
         }},
        {"id file owned by another user",
         [&]() {
             KSemaphoreImpl semaphore(1, QStringLiteral("clean"), KDebug::STDERR);
             _extraId = idOf(QStringLiteral("clean"));
             ::link(QFile::encodeName(key).constData(), QFile::encodeName(key + QStringLiteral(".keep")).constData());
             // Tests run as root; without root the file cannot be given away.
             if (::chown(QFile::encodeName(idFile).constData(), 65534, 65534) != 0)
                 ADD_FAILURE() << "chown: " << strerror(errno);
             return "WARNING] Semaphore id file is not a regular file owned by this user or root, semaphore left alone: "
                 + QFile::encodeName(idFile) + " ";
         }},
        {"id file is a FIFO",
         [&]() {
             // Opened blocking, a planted FIFO would hold the cleanup forever.
             ::mkfifo(QFile::encodeName(idFile).constData(), 0666);
             return "WARNING] Semaphore id file is not a regular file owned by this user or root, semaphore left alone: "
                 + QFile::encodeName(idFile) + " ";
         }},
        {"semaphore already gone",
         [&]() {
             KSemaphoreImpl semaphore(1, QStringLiteral("clean"), KDebug::STDERR);
             const int id = idOf(QStringLiteral("clean"));
             ::semctl(id, 0, IPC_RMID);
             return "ERROR] Failed to remove semaphore: " + QFile::encodeName(key) + " . ID: " + QByteArray::number(id) + " ";
         }},
    };
    for (const Case& c : cases) {
        QFile::resize(logPath, 0);
        const QByteArray middle = c.prepare();
        // Only a regular id file is read here: opening the FIFO would block.
        const int id = QFileInfo(idFile).isFile() ? idOf(QStringLiteral("clean")) : -1;
        KGlobals::cleanupSemaphore(QStringLiteral("clean"), log);
        EXPECT_FALSE(QFileInfo::exists(key)) << c.name;
        EXPECT_FALSE(QFileInfo::exists(idFile)) << c.name;
        if (QByteArray(c.name) == "created semaphore") {
            EXPECT_EQ(semaphoreMode(id), -1) << "semaphore not removed";
        }
        if (QByteArray(c.name) == "id file not a number" || QByteArray(c.name) == "id file owned by another user") {
            // The semaphore named by an unreadable id file stays.
            EXPECT_EQ(semaphoreMode(_extraId), 0660);
            ::semctl(_extraId, 0, IPC_RMID);
            QFile::remove(key + QStringLiteral(".keep"));
        }

        QList<QByteArray> expected{"DBG1] Removing file: " + QFile::encodeName(key) + " "};
        if (!middle.isEmpty())
            expected << middle;
        expected << "DBG1] Removing file: " + QFile::encodeName(idFile) + " ";
        const QList<QByteArray> lines = readLines(logPath);
        EXPECT_EQ(lines, expected) << c.name;
    }
    KDebug::unregisterStream(log);
}
