#include "FdCapture.h"
#include "ForkedChild.h"
#include "KDebug.h"
#include "KFileUtils.h"
#include "KGlobals.h"
#include "LogText.h"
#include "PlantedNames.h"
#include "TestFiles.h"
#include "TestWait.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

namespace
{
const qint64 MB = 1048576;

/// Log files and semaphore key files in one private directory.
class KDebugRotation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        qputenv("KOVO_TMPDIR", QFile::encodeName(_dir.path()));
        qunsetenv("INSTALLATION_UID");
        // The clock the copy names come from: time() may lag the precise
        // clock by a tick, so a copy made after this can carry the second before.
        _from = QDateTime::fromSecsSinceEpoch(::time(nullptr));
    }
    void TearDown() override
    {
        KDebug::setLogLockWaitLimitMs(5000);
        for (const QString& semaphore : _semaphores)
            KGlobals::cleanupSemaphore(semaphore, KDebug::DEVNULL);
        qunsetenv("KOVO_TMPDIR");
    }
    QString path(const QString& name) const { return _dir.filePath(name); }
    KDebug::StreamId open(const QString& name, const QString& semaphore)
    {
        _semaphores << semaphore;
        return KDebug::registerStream("r", QFile::encodeName(path(name)).constData());
    }
    /// Files in the directory other than the given log and the key files.
    QStringList copiesOf(const QString& log) const
    {
        QStringList copies;
        for (const QString& entry : QDir(_dir.path()).entryList(QDir::Files | QDir::System)) {
            if (entry != log && !entry.startsWith(QLatin1String("ksemfile_")))
                copies << entry;
        }
        return copies;
    }
    static void fill(const QString& file, qint64 bytes)
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
        f.write(QByteArray(int(bytes), 'f'));
    }
    /// Whole lines of 'f' up to `bytes` or a little more, as other writers
    /// of the log leave (everyLineOnceAndWhole passes over them).
    static void fillLines(const QString& file, qint64 bytes)
    {
        const QByteArray line = QByteArray(1023, 'f') + '\n';
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
        for (qint64 written = 0; written < bytes; written += line.size())
            ASSERT_EQ(f.write(line), line.size());
    }
    /// A lock of `type` on the whole file, held through an open file of its
    /// own as another process holds one; the descriptor, -1 on failure.
    static int holdLock(const QString& file, short type)
    {
        const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR | O_CLOEXEC);
        struct flock lock;
        std::memset(&lock, 0, sizeof lock);
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    static qint64 msSince(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }
    static int modeOf(const QString& file)
    {
        struct stat info;
        return ::stat(QFile::encodeName(file).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    }
    /// Checks a copy name "<base>_ddMMyy_hhmmss.<suffix>" and its time stamp.
    ::testing::AssertionResult isCopyName(const QString& copy, const QString& base, const QString& suffix) const
    {
        const QRegularExpression pattern(QStringLiteral("^%1_(\\d{6}_\\d{6})\\.%2$")
                                             .arg(QRegularExpression::escape(base), QRegularExpression::escape(suffix)));
        const QRegularExpressionMatch match = pattern.match(copy);
        if (!match.hasMatch())
            return ::testing::AssertionFailure() << qPrintable(copy) << " is not a copy name";
        QDateTime when = QDateTime::fromString(match.captured(1), QStringLiteral("ddMMyy_hhmmss"));
        when = when.addYears(100 * ((_from.date().year() - when.date().year() + 50) / 100));
        if (when < _from || when > QDateTime::fromSecsSinceEpoch(::time(nullptr)))
            return ::testing::AssertionFailure() << "time stamp of " << qPrintable(copy) << " out of range";
        return ::testing::AssertionSuccess();
    }

    /// The log's copies: plain files of ours at "<base>_ddMMyy_hhmmss.log".
    QStringList copyFiles(const QString& base) const
    {
        const QRegularExpression pattern(QStringLiteral("^%1_\\d{6}_\\d{6}\\.log$").arg(base));
        QStringList copies;
        for (const QString& entry : QDir(_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System)) {
            struct stat info;
            if (pattern.match(entry).hasMatch() && ::lstat(QFile::encodeName(path(entry)).constData(), &info) == 0 &&
                S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
                copies << path(entry);
        }
        return copies;
    }

    /// The item of line `line` of thread `thread` of writer `writer`: with
    /// its header and line break, a line of 900 bytes, and every twentieth
    /// one of 20 kB, larger than any stream buffer.
    static QByteArray taggedItem(int writer, int thread, int line)
    {
        QByteArray item =
            "w" + QByteArray::number(writer) + '.' + QByteArray::number(thread) + '.' + QByteArray::number(line) + '.';
        return item + QByteArray((line % 20 == 19 ? 20000 : 868) - item.size(), 'x');
    }

    /// Writes `lines` tagged lines from each of `threads` threads, a pause
    /// of `pauseMs` after each; gives the largest size the log's name had
    /// after a line.
    static qint64 writeTagged(KDebug::StreamId id, const QString& log, int writer, int threads, int lines, int pauseMs)
    {
        std::atomic<qint64> largest(0);
        const QByteArray name = QFile::encodeName(log);
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t) {
            running.emplace_back([&, t]() {
                for (int i = 0; i < lines; ++i) {
                    kDebugError(id) << taggedItem(writer, t, i);
                    struct stat info;
                    if (::stat(name.constData(), &info) == 0) {
                        qint64 seen = largest.load();
                        while (info.st_size > seen && !largest.compare_exchange_weak(seen, info.st_size)) {
                        }
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
                }
            });
        }
        for (std::thread& thread : running)
            thread.join();
        return largest.load();
    }

    /// Every tagged line of the writers is in the log or in one of `copies`,
    /// once, whole; nothing else is.
    static ::testing::AssertionResult everyLineOnceAndWhole(const QStringList& files, int writers, int threads,
                                                            int lines)
    {
        const QRegularExpression line(QStringLiteral(
            "^\\[r \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d ERROR\\] w(\\d+)\\.(\\d+)\\.(\\d+)\\.x+ $"));
        std::vector<int> seen(size_t(writers * threads * lines), 0);
        for (const QString& file : files) {
            const QByteArray text = TestFiles::read(file);
            if (!text.isEmpty() && !text.endsWith('\n'))
                return ::testing::AssertionFailure() << qPrintable(file) << " ends in the middle of a line";
            QList<QByteArray> pieces = text.split('\n');
            pieces.removeLast();
            for (const QByteArray& piece : pieces) {
                if (!piece.isEmpty() && piece.count('f') == piece.size())
                    continue;
                const QRegularExpressionMatch match = line.match(QString::fromLatin1(piece));
                if (!match.hasMatch())
                    return ::testing::AssertionFailure()
                           << "in " << qPrintable(file) << " a line cut or mixed: " << piece.left(80).constData()
                           << "...";
                const int w = match.captured(1).toInt();
                const int t = match.captured(2).toInt();
                const int i = match.captured(3).toInt();
                if (w >= writers || t >= threads || i >= lines ||
                    piece != QByteArray(piece.left(30) + taggedItem(w, t, i) + ' '))
                    return ::testing::AssertionFailure() << "a line nobody wrote: " << piece.left(80).constData();
                if (++seen[size_t((w * threads + t) * lines + i)] > 1)
                    return ::testing::AssertionFailure() << "a line twice: " << piece.left(80).constData();
            }
        }
        for (size_t k = 0; k < seen.size(); ++k) {
            if (seen[k] == 0)
                return ::testing::AssertionFailure()
                       << "line " << k % size_t(lines) << " of thread " << k / size_t(lines) % size_t(threads)
                       << " of writer " << k / size_t(lines * threads) << " lost";
        }
        return ::testing::AssertionSuccess();
    }

    QTemporaryDir _dir;
    QStringList _semaphores;
    QDateTime _from;
};
} // namespace

TEST_F(KDebugRotation, TwoProcessesSharingOneFileRotateItOnce)
{
    const QString log = path(QStringLiteral("shared.log"));
    fill(log, 0);
    ASSERT_TRUE(QFile::setPermissions(log, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    _semaphores << QStringLiteral("shared_rotationSem");

    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const QByteArray item(90, 'w');
    pid_t writers[2];
    for (pid_t& writer : writers) {
        writer = ForkedChild::start([&]() {
            const KDebug::StreamId id = KDebug::registerStream("r", QFile::encodeName(log).constData());
            KDebug::setRotationSize(id, 1);
            char c;
            if (::read(gate[0], &c, 1) != 1)
                return 1;
            // About 0.7 MB from each writer: the file passes 1 MB once.
            for (int i = 0; i < 6000; ++i)
                kDebugError(id) << item;
            return 0;
        });
    }
    ASSERT_EQ(::write(gate[1], "xx", 2), 2);
    for (pid_t writer : writers)
        EXPECT_EQ(ForkedChild::wait(writer), 0);
    ::close(gate[0]);
    ::close(gate[1]);

    const QStringList copies = copiesOf(QStringLiteral("shared.log"));
    ASSERT_EQ(copies.size(), 1) << qPrintable(copies.join(QLatin1Char(' ')));
    EXPECT_TRUE(isCopyName(copies.first(), QStringLiteral("shared"), QStringLiteral("log")));
    const QString copy = path(copies.first());
    EXPECT_GT(QFileInfo(copy).size(), MB);
    EXPECT_LT(QFileInfo(log).size(), MB) << "the log was not truncated";
    EXPECT_GT(QFileInfo(log).size(), 0);
    EXPECT_EQ(modeOf(copy), 0640);
    EXPECT_EQ(modeOf(log), 0640);
    // Each file holds whole lines only.
    for (const QString& file : {copy, log}) {
        const QByteArray text = TestFiles::read(file);
        EXPECT_TRUE(text.endsWith(item + " \n"));
        EXPECT_EQ(text.size() % (item.size() + 32), 0) << qPrintable(file);
    }
}

TEST_F(KDebugRotation, ANewLogFileIsNeverReadableByOthersAndItsCopyKeepsItsMode)
{
    // Logs carry request data: whatever the umask, others get nothing.
    const mode_t old = ::umask(0);
    const KDebug::StreamId id = open(QStringLiteral("private.log"), QStringLiteral("private_rotationSem"));
    ::umask(old);
    kDebugError(id) << "x";
    EXPECT_EQ(modeOf(path(QStringLiteral("private.log"))), 0660);
    KDebug::setRotationSize(id, 1);
    fill(path(QStringLiteral("private.log")), MB);
    kDebugError(id) << "x";
    const QStringList copies = copiesOf(QStringLiteral("private.log"));
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(modeOf(path(copies.first())), 0660);
    KDebug::unregisterStream(id);
}

TEST_F(KDebugRotation, RotatesOnlyWhenLargerThanTheLimit)
{
    const QString log = path(QStringLiteral("edge.log"));
    // One line "[r dd.MM.yyyy hh:mm:ss ERROR] x \n" is 33 bytes.
    fill(log, MB - 33);
    const KDebug::StreamId id = open(QStringLiteral("edge.log"), QStringLiteral("edge_rotationSem"));
    KDebug::setRotationSize(id, 1);
    kDebugError(id) << "x";
    EXPECT_EQ(QFileInfo(log).size(), MB);
    EXPECT_TRUE(copiesOf(QStringLiteral("edge.log")).isEmpty());

    kDebugError(id) << "x";
    const QStringList copies = copiesOf(QStringLiteral("edge.log"));
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(QFileInfo(path(copies.first())).size(), MB + 33);
    EXPECT_EQ(QFileInfo(log).size(), 0);

    // Writers keep appending to the truncated file.
    kDebugError(id) << "x";
    EXPECT_EQ(QFileInfo(log).size(), 33);
    KDebug::unregisterStream(id);
}

// Whoever can open a log can lock it, for good: that costs a sink one bounded
// wait, for its lines and its rotation together, and its threads wait side by
// side, none behind another.
TEST_F(KDebugRotation, AWriteLockHeldForGoodCostsASinkOneWaitNotOneALine)
{
    const QString log = path(QStringLiteral("held.log"));
    // The rotation falls among the lines.
    fillLines(log, MB - 60000);
    _semaphores << QStringLiteral("held_rotationSem");
    const int holder = holdLock(log, F_WRLCK);
    ASSERT_GE(holder, 0);
    const int limitMs = 1000;
    KDebug::setLogLockWaitLimitMs(limitMs);
    const int threads = 4;
    const int lines = 25;
    ForkedChild::runTest(
        [&] {
            const KDebug::StreamId id = KDebug::registerStream("r", QFile::encodeName(log).constData());
            KDebug::setRotationSize(id, 1);
            const auto start = std::chrono::steady_clock::now();
            writeTagged(id, log, 0, threads, lines, 0);
            // One wait a line would be 100 s; one a thread after another, 4.
            EXPECT_LT(msSince(start), 2 * limitMs);
            KDebug::unregisterStream(id);
        },
        120000);
    ::close(holder);
    const QStringList copies = copyFiles(QStringLiteral("held"));
    EXPECT_EQ(copies.size(), 1) << "the log did not rotate";
    EXPECT_TRUE(everyLineOnceAndWhole(QStringList(copies) << log, 1, threads, lines));
}

// A read lock held for good stops no line, and costs the rotations one wait,
// during which the sink's other threads write on.
TEST_F(KDebugRotation, AReadLockHeldForGoodCostsTheRotationsOneWaitAndHoldsNoOtherWriter)
{
    const QString log = path(QStringLiteral("held.log"));
    fillLines(log, MB);
    _semaphores << QStringLiteral("held_rotationSem");
    const int holder = holdLock(log, F_RDLCK);
    ASSERT_GE(holder, 0);
    const int limitMs = 3000;
    KDebug::setLogLockWaitLimitMs(limitMs);
    ForkedChild::runTest(
        [&] {
            const KDebug::StreamId id = KDebug::registerStream("r", QFile::encodeName(log).constData());
            KDebug::setRotationSize(id, 1);
            std::atomic<bool> rotated(false);
            std::thread rotating([&]() {
                kDebugError(id) << taggedItem(0, 0, 0);
                rotated = true;
            });
            // Its copy is made before the wait.
            TestWait::waitUntil([&] { return !copyFiles(QStringLiteral("held")).isEmpty(); }, 30000, 1);
            for (int i = 0; i < 10; ++i)
                kDebugError(id) << taggedItem(0, 1, i);
            EXPECT_FALSE(rotated.load()) << "another thread's lines waited for the rotation";
            rotating.join();
            EXPECT_EQ(QFileInfo(log).size(), 0);

            // The next rotation, in a second of its own, tries the lock and goes on.
            for (const time_t second = ::time(nullptr); ::time(nullptr) == second;)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            fillLines(log, MB);
            const auto again = std::chrono::steady_clock::now();
            kDebugError(id) << taggedItem(0, 0, 1);
            EXPECT_LT(msSince(again), limitMs / 2);
            EXPECT_EQ(QFileInfo(log).size(), 0);
            KDebug::unregisterStream(id);
        },
        120000);
    ::close(holder);
    const QStringList copies = copyFiles(QStringLiteral("held"));
    ASSERT_EQ(copies.size(), 2);
    QByteArray first = TestFiles::read(copies[0]);
    QByteArray second = TestFiles::read(copies[1]);
    if (!first.contains(taggedItem(0, 0, 0)))
        std::swap(first, second);
    EXPECT_TRUE(first.contains(taggedItem(0, 0, 0)));
    EXPECT_TRUE(second.contains(taggedItem(0, 0, 1)));
    // The lines of the thread that went on are in the first copy.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(first.contains(taggedItem(0, 1, i))) << i;
}

// Each writer of another process holds a lock while it keeps writing; one
// that fell silent is not waited for the bound.
TEST_F(KDebugRotation, AWriterOfAnotherProcessThatFellSilentHoldsNoRotationUp)
{
    const QString log = path(QStringLiteral("quiet.log"));
    _semaphores << QStringLiteral("quiet_rotationSem");
    ForkedChild::Gate logged;
    ForkedChild::Gate again;
    const pid_t quiet = ForkedChild::start([&]() {
        logged.closeReadEnd();
        again.closeWriteEnd();
        const KDebug::StreamId id = KDebug::registerStream("r", QFile::encodeName(log).constData());
        kDebugError(id) << taggedItem(1, 0, 0);
        logged.open();
        if (!again.waitOpen(60000))
            return 1;
        kDebugError(id) << taggedItem(1, 0, 1);
        return 0;
    });
    logged.closeWriteEnd();
    again.closeReadEnd();
    ASSERT_TRUE(logged.waitOpen(30000));
    fillLines(log, MB);
    ForkedChild::runTest(
        [&] {
            const KDebug::StreamId id = KDebug::registerStream("r", QFile::encodeName(log).constData());
            KDebug::setRotationSize(id, 1);
            const auto start = std::chrono::steady_clock::now();
            kDebugError(id) << taggedItem(0, 0, 0);
            // Waited at most a few tenths of a second, not the 5 s bound.
            EXPECT_LT(msSince(start), 2500);
            EXPECT_EQ(QFileInfo(log).size(), 0);
            KDebug::unregisterStream(id);
        },
        60000);
    ASSERT_TRUE(again.open());
    EXPECT_EQ(ForkedChild::wait(quiet, 60000), 0);
    const QStringList copies = copyFiles(QStringLiteral("quiet"));
    ASSERT_EQ(copies.size(), 1);
    const QByteArray copy = TestFiles::read(copies.first());
    EXPECT_TRUE(copy.contains(taggedItem(1, 0, 0)));
    EXPECT_TRUE(copy.contains(taggedItem(0, 0, 0)));
    EXPECT_TRUE(TestFiles::read(log).contains(taggedItem(1, 0, 1)));
}

TEST_F(KDebugRotation, CopyNameKeepsTheCompleteSuffix)
{
    struct Case
    {
        const char* file;
        const char* base;
        const char* suffix;
    };
    for (const Case& c : {Case{"a.b.log", "a", "b.log"}, Case{"noext", "noext", ""}}) {
        const QString name = QString::fromLatin1(c.file);
        fill(path(name), MB);
        const KDebug::StreamId id = open(name, QString::fromLatin1(c.base) + QStringLiteral("_rotationSem"));
        KDebug::setRotationSize(id, 1);
        kDebugError(id) << "x";
        const QStringList copies = copiesOf(name).filter(QRegularExpression(QStringLiteral("^%1_").arg(c.base)));
        ASSERT_EQ(copies.size(), 1) << c.file;
        EXPECT_TRUE(isCopyName(copies.first(), QString::fromLatin1(c.base), QString::fromLatin1(c.suffix)));
        KDebug::unregisterStream(id);
    }
}

TEST_F(KDebugRotation, ExistingCopyNameStopsTheRotationAndIsKept)
{
    const QString log = path(QStringLiteral("busy.log"));
    fill(log, MB);
    // Copies for the next seconds already exist, one as a link: enough of
    // them for a stalled machine, counted on the clock the names come from.
    const int taken = 30;
    const QDateTime now = QDateTime::fromSecsSinceEpoch(::time(nullptr));
    const QString target = path(QStringLiteral("elsewhere"));
    for (int s = 0; s < taken; ++s) {
        const QString copy = path(QStringLiteral("busy_%1.log").arg(now.addSecs(s).toString(QStringLiteral("ddMMyy_hhmmss"))));
        if (s == 1)
            ASSERT_TRUE(QFile::link(target, copy));
        else
            fill(copy, 3);
    }
    const KDebug::StreamId id = open(QStringLiteral("busy.log"), QStringLiteral("busy_rotationSem"));
    KDebug::setRotationSize(id, 1);
    kDebugError(id) << "x";
    kDebugError(id) << "x";
    EXPECT_EQ(QFileInfo(log).size(), MB + 66) << "the log must stay as it is";
    EXPECT_EQ(copiesOf(QStringLiteral("busy.log")).size(), taken);
    for (const QString& copy : copiesOf(QStringLiteral("busy.log"))) {
        if (!QFileInfo(path(copy)).isSymLink()) {
            EXPECT_EQ(QFileInfo(path(copy)).size(), 3);
        }
    }
    EXPECT_FALSE(QFileInfo::exists(target));
    KDebug::unregisterStream(id);
}

TEST_F(KDebugRotation, InvalidSemaphoreNameIsReportedAndTheFileNeverRotates)
{
    const QString log = path(QStringLiteral("my log.log"));
    fill(log, MB);
    const KDebug::StreamId id = KDebug::registerStream("r", QFile::encodeName(log).constData());
    FdCapture err(2);
    KDebug::setRotationSize(id, 1);
    const QByteArray reported = err.text();
    err.restore();
    EXPECT_EQ(reported, "KSemaphore: invalid semaphore name my log_rotationSem\n");
    kDebugError(id) << "x";
    EXPECT_EQ(QFileInfo(log).size(), MB + 33);
    EXPECT_TRUE(copiesOf(QStringLiteral("my log.log")).isEmpty());
    KDebug::unregisterStream(id);
}

TEST_F(KDebugRotation, SizesThatOverflowThirtyTwoBitsAndStandardSinksDoNotRotate)
{
    const QString log = path(QStringLiteral("big.log"));
    fill(log, MB);
    const KDebug::StreamId id = open(QStringLiteral("big.log"), QStringLiteral("big_rotationSem"));
    for (int megabytes : {2048, 4096, 0, -1}) {
        KDebug::setRotationSize(id, megabytes);
        kDebugError(id) << "x";
    }
    EXPECT_TRUE(copiesOf(QStringLiteral("big.log")).isEmpty());

    KDebug::setRotationSize(KDebug::STDERR, 1);
    KDebug::setRotationSize(KDebug::STDOUT, 1);
    KDebug::setRotationSize(KDebug::DEVNULL, 1);
    const QStringList keyFiles = QDir(_dir.path()).entryList(QStringList{QStringLiteral("ksemfile_*")}, QDir::Files);
    EXPECT_TRUE(keyFiles.filter(QStringLiteral("big_rotationSem")) == keyFiles) << "a standard sink made a semaphore";
    KDebug::unregisterStream(id);
}

TEST_F(KDebugRotation, ADaemonsLogIsItsOwnFileAndARotationNeverOpensItsNameAgain)
{
    _semaphores << QStringLiteral("daemon_rotationSem");
    QTemporaryDir outside;
    const QString precious = TestFiles::write(outside.filePath(QStringLiteral("precious")), "keep me");
    const QString log = path(QStringLiteral("daemon.log"));
    ForkedChild::runTest(
        [&] {
            // A daemon's log folder is shared: a link planted at its log's
            // name is replaced by a file of its own, never written through.
            KFileUtils::claimSharedNames();
            ASSERT_TRUE(QFile::link(precious, log));
            const KDebug::StreamId id = KDebug::registerStream("r", QFile::encodeName(log).constData());
            kDebugError(id) << "x";
            EXPECT_FALSE(QFileInfo(log).isSymLink());
            EXPECT_EQ(QFileInfo(log).size(), 33);

            // The name gone (moved aside, as by hand) and a FIFO put there:
            // the rotation copies and truncates the file the log writes,
            // through its descriptor, and neither waits on nor touches the FIFO.
            KDebug::setRotationSize(id, 1);
            fill(log, MB);
            const QString moved = path(QStringLiteral("moved.log"));
            ASSERT_EQ(::rename(QFile::encodeName(log).constData(), QFile::encodeName(moved).constData()), 0);
            ASSERT_EQ(::mkfifo(QFile::encodeName(log).constData(), 0666), 0);
            kDebugError(id) << "x";
            QStringList copies = copiesOf(QStringLiteral("daemon.log"));
            copies.removeAll(QStringLiteral("moved.log"));
            ASSERT_EQ(copies.size(), 1) << qPrintable(copies.join(QLatin1Char(' ')));
            EXPECT_TRUE(isCopyName(copies.first(), QStringLiteral("daemon"), QStringLiteral("log")));
            EXPECT_EQ(QFileInfo(path(copies.first())).size(), MB + 66);
            EXPECT_EQ(QFileInfo(moved).size(), 0);
            kDebugError(id) << "x";
            EXPECT_EQ(QFileInfo(moved).size(), 33);
            struct stat info;
            ASSERT_EQ(::lstat(QFile::encodeName(log).constData(), &info), 0);
            EXPECT_TRUE(S_ISFIFO(info.st_mode));
            KDebug::unregisterStream(id);
        },
        60000);
    EXPECT_EQ(TestFiles::read(precious), QByteArray("keep me"));
}

TEST_F(KDebugRotation, ThreadsAndTwoProcessesWritingOneLogAcrossRotationsLoseNoLineAndCutNone)
{
    const QString log = path(QStringLiteral("busy.log"));
    _semaphores << QStringLiteral("busy_rotationSem");
    const int threads = 4;
    const int lines = 2500;
    // Each process its own descriptor of the log, as separate programs have.
    ForkedChild::Gate start;
    std::vector<pid_t> writers;
    for (int w = 0; w < 2; ++w) {
        writers.push_back(ForkedChild::start([&, w]() {
            start.closeWriteEnd();
            const KDebug::StreamId id = KDebug::registerStream("r", QFile::encodeName(log).constData());
            KDebug::setRotationSize(id, 1);
            if (!start.waitOpen(60000))
                return 1;
            // 18 MB over some seconds: rotations fall into seconds of their
            // own, each with lines still coming in while it copies.
            writeTagged(id, log, w, threads, lines, 1);
            return 0;
        }));
    }
    start.closeReadEnd();
    EXPECT_TRUE(start.open(2));
    for (pid_t writer : writers)
        EXPECT_EQ(ForkedChild::wait(writer, 180000), 0);

    const QStringList copies = copyFiles(QStringLiteral("busy"));
    EXPECT_GE(copies.size(), 2) << "the log rotated too seldom to tell";
    EXPECT_TRUE(everyLineOnceAndWhole(QStringList(copies) << log, 2, threads, lines));
}

// As a command-line run writes a log that the web server's workers rotate:
// its lines, as fast as they come, wait for each rotation and none is lost.
TEST_F(KDebugRotation, AWriterThatDoesNotRotateLosesNoLineToAnotherProcesssRotations)
{
    const QString log = path(QStringLiteral("mixed.log"));
    _semaphores << QStringLiteral("mixed_rotationSem");
    const int threads = 4;
    const int lines = 3000;
    ForkedChild::Gate start;
    std::vector<pid_t> writers;
    for (int w = 0; w < 2; ++w) {
        writers.push_back(ForkedChild::start([&, w]() {
            start.closeWriteEnd();
            const KDebug::StreamId id = KDebug::registerStream("r", QFile::encodeName(log).constData());
            // Writer 0 rotates, over some seconds; writer 1 never does, and
            // writes without a pause.
            if (w == 0)
                KDebug::setRotationSize(id, 1);
            if (!start.waitOpen(60000))
                return 1;
            writeTagged(id, log, w, threads, lines, w == 0 ? 1 : 0);
            return 0;
        }));
    }
    start.closeReadEnd();
    EXPECT_TRUE(start.open(2));
    for (pid_t writer : writers)
        EXPECT_EQ(ForkedChild::wait(writer, 180000), 0);

    const QStringList copies = copyFiles(QStringLiteral("mixed"));
    EXPECT_GE(copies.size(), 2) << "the log rotated too seldom to tell";
    EXPECT_TRUE(everyLineOnceAndWhole(QStringList(copies) << log, 2, threads, lines));
}

TEST_F(KDebugRotation, ADaemonRemovesWhatOthersPutAtItsCopyNamesAndKeepsEveryLine)
{
    if (!PlantedNames::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    // The log folder as a node has it: sticky, and the web server's group's.
    const QByteArray folder = QFile::encodeName(_dir.path());
    ASSERT_EQ(::chown(folder.constData(), 0, PlantedNames::Uid), 0);
    ASSERT_EQ(::chmod(folder.constData(), 01770), 0);
    QTemporaryDir outside;
    ASSERT_EQ(::chmod(QFile::encodeName(outside.path()).constData(), 0755), 0);
    const QString precious = TestFiles::write(outside.filePath(QStringLiteral("precious")), "keep me");
    ASSERT_EQ(::chmod(QFile::encodeName(precious).constData(), 0644), 0);

    // Something of the other user's at the copy name of every second to
    // come, each kind in turn.
    const std::vector<PlantedNames::Kind> kinds{
        PlantedNames::LinkToOutside,  PlantedNames::DanglingLink,    PlantedNames::Fifo,
        PlantedNames::Directory,      PlantedNames::NestedDirectory, PlantedNames::HeldOwnFile,
        PlantedNames::ListeningSocket};
    std::vector<QStringList> names(kinds.size());
    const QDateTime now = QDateTime::fromSecsSinceEpoch(::time(nullptr));
    for (int s = -2; s < 90; ++s)
        names[size_t(s + 2) % kinds.size()]
            << path(QStringLiteral("daemon_%1.log").arg(now.addSecs(s).toString(QStringLiteral("ddMMyy_hhmmss"))));
    std::vector<std::unique_ptr<PlantedNames>> planted;
    for (size_t k = 0; k < kinds.size(); ++k) {
        planted.emplace_back(new PlantedNames(names[k], kinds[k], precious));
        ASSERT_TRUE(planted.back()->ready()) << PlantedNames::name(kinds[k]);
    }

    const QString log = path(QStringLiteral("daemon.log"));
    _semaphores << QStringLiteral("daemon_rotationSem");
    const int threads = 4;
    const int lines = 600;
    ForkedChild::runTest(
        [&] {
            KFileUtils::claimSharedNames();
            const KDebug::StreamId id = KDebug::registerStream("r", QFile::encodeName(log).constData());
            KDebug::setRotationSize(id, 1);
            // Under 1 MB a second: a second rotation within one second waits
            // for the next, and the log never gets past twice its limit.
            const qint64 largest = writeTagged(id, log, 0, threads, lines, 10);
            EXPECT_LE(largest, 2 * MB);
            KDebug::unregisterStream(id);
        },
        180000);

    const QStringList copies = copyFiles(QStringLiteral("daemon"));
    EXPECT_GE(copies.size(), 2) << "the log stopped rotating";
    EXPECT_TRUE(everyLineOnceAndWhole(QStringList(copies) << log, 1, threads, lines));
    for (const std::unique_ptr<PlantedNames>& each : planted)
        EXPECT_EQ(each->release(), 0);
    // Nothing was followed: what lies outside is as it was.
    EXPECT_EQ(TestFiles::read(precious), QByteArray("keep me"));
    EXPECT_EQ(QDir(outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("precious")});
}
