/*
 * Drives a disk cache storage in a fresh temporary directory and checks both its answers and the
 * files it leaves behind. An entry is one file whose modification time is its expiry, so tests age
 * an entry by setting that time instead of sleeping. The put and get helpers wrap insert() and
 * value(); error code and text are read right after a call, since a later call replaces them. The
 * last two tests fork processes that work on the same directory through storage objects of their
 * own and report back through their exit codes.
 */
#include "KDiskStorage.h"
#include "KException.h"
#include "KFileTimeStamp.h"
#include "StorageTestSupport.h"
#include "TestLogCapture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

namespace
{
struct DiskStorageTest : ::testing::Test
{
    QTemporaryDir dir;
    TestLogCapture log;
    QByteArray savePath() const { return QFile::encodeName(dir.path()); }
    QByteArray base() const { return savePath() + "/KovoDiskStorageDir"; }

    // Each call gives a separate storage object on the same directory, so two of them share
    // entries through the files. The log is attached after construction and holds nothing the
    // constructor reports.
    std::unique_ptr<KDiskStorage> make(long depth, bool md5, int lockOnExpire = 1)
    {
        std::unique_ptr<KDiskStorage> storage(
            new KDiskStorage(KDiskStorage::KDiskStorageInit(depth, savePath(), lockOnExpire, "test", md5)));
        storage->setErrorStream(log.id());
        return storage;
    }

    static bool put(KDiskStorage& storage, const QByteArray& ns, const QByteArray& key, const QByteArray& data,
                    long ttl = 60, bool onlyIfNotExist = false)
    {
        // insert() needs somewhere to put this flag; the tests using put() don't look at it.
        bool cleared = false;
        return storage.insert(ns, key, data, cleared, ttl, onlyIfNotExist);
    }

    static QByteArray get(KDiskStorage& storage, const QByteArray& ns, const QByteArray& key, bool* hit = nullptr)
    {
        size_t size = 0;
        // The buffer belongs to the storage's allocator: it is copied into the result first and
        // then handed back through freeResult(). A miss and an empty value look alike in the
        // result, so tests that care ask for `hit`.
        char* data = storage.value(ns, key, &size);
        if (hit)
            *hit = data != nullptr;
        const QByteArray result = data ? QByteArray(data, int(size)) : QByteArray();
        storage.freeResult(data);
        return result;
    }

    static struct stat info(const QByteArray& path)
    {
        // Zeroed, so that a missing file reads as modification time 0 instead of stray stack
        // contents.
        struct stat st {};
        ::stat(path.constData(), &st);
        return st;
    }

    void writeFile(const QByteArray& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(QFile::decodeName(path)).path());
        QFile file(QFile::decodeName(path));
        // A failed assertion leaves this helper only; the calling test goes on with the file
        // missing.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
};
} // namespace

TEST_F(DiskStorageTest, EntriesLandInTheirFanOutDirectories)
{
    // Without hashing, the directories are prefixes of the key: "page1" at depth 2 goes to
    // p/pa/page1. A key shorter than the depth gets fewer levels ("x" gives x/x), and depth 5
    // still gives two. With hashing, the file name is the MD5 of the key in upper-case hex, and
    // depth 1 uses one directory with a larger number in place of two.
    struct Case
    {
        long depth;
        bool md5;
        QByteArray ns, key, relative;
    } cases[] = {
        {2, true, "users", "abc", "users/78/52/900150983CD24FB0D6963F7D28E17F72"},
        {1, true, "users", "abc", "users/1528/900150983CD24FB0D6963F7D28E17F72"},
        {0, true, "users", "abc", "users/900150983CD24FB0D6963F7D28E17F72"},
        {2, true, "", "abc", "78/52/900150983CD24FB0D6963F7D28E17F72"},
        {2, false, "", "page1", "p/pa/page1"},
        {2, false, "", "x", "x/x"},
        {1, false, "", "page1", "p/page1"},
        {5, false, "ns", "page1", "ns/p/pa/page1"},
    };
    for (const Case& c : cases) {
        // Depth and hashing are fixed at construction, so each row needs its own storage.
        auto storage = make(c.depth, c.md5);
        ASSERT_TRUE(put(*storage, c.ns, c.key, "v")) << c.relative.constData() << storage->getLastError().constData();
        EXPECT_TRUE(QFile::exists(QFile::decodeName(base() + '/' + c.relative))) << c.relative.constData();
        EXPECT_EQ(storage->entryPath(c.ns, c.key), base() + '/' + c.relative);
        EXPECT_EQ(get(*storage, c.ns, c.key), "v");
        // Asked again for the names just read: the same file.
        EXPECT_EQ(storage->entryPath(c.ns, c.key), base() + '/' + c.relative);
        EXPECT_TRUE(storage->contains(c.ns, c.key, false));
        // Removes the row's tree, so a file from an earlier row can't satisfy a later one; the
        // next constructor makes the directory again.
        QDir(QFile::decodeName(base())).removeRecursively();
    }
}

TEST_F(DiskStorageTest, TheExpiryIsTheModificationTimeAndTheAccessTimeZero)
{
    auto storage = make(2, true);
    for (long ttl : {0L, 60L}) {
        // insert() reads the clock somewhere between the two samples. With before = 1000, after =
        // 1001 and a ttl of 60, the expiry must lie in 1060 to 1061.
        const time_t before = std::time(nullptr);
        ASSERT_TRUE(put(*storage, "ns", "k", "bytes", ttl));
        const time_t after = std::time(nullptr);
        const struct stat st = info(storage->entryPath("ns", "k"));
        // A ttl of 0 does not mean "expired" or "forever" but a default lifetime of 31556926
        // seconds, a little over 365 days.
        const long lifetime = ttl == 0 ? 31556926 : ttl;
        EXPECT_GE(st.st_mtime, before + lifetime);
        EXPECT_LE(st.st_mtime, after + lifetime);
        EXPECT_EQ(st.st_atime, 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Despite the name, this returns the expiry, since that is what the modification time
        // holds.
        EXPECT_EQ(storage->getLastModified("ns", "k"), long(st.st_mtime));
    }
    EXPECT_EQ(get(*storage, "ns", "k"), "bytes");
}

TEST_F(DiskStorageTest, LockOnExpireKeepsTheOldValueForOtherReaders)
{
    // Both rounds use the same key; the second put replaces what the first round left.
    for (int lock : {1, 0}) {
        auto storage = make(2, true, lock);
        ASSERT_TRUE(put(*storage, "ns", "k", "old"));
        const QByteArray file = storage->entryPath("ns", "k");
        // One second in the past is enough to make the entry expired.
        KFileTimeStamp::setFileTimeStamp(file.constData(), std::time(nullptr) - 1);
        bool hit = true;
        const time_t before = std::time(nullptr);
        get(*storage, "ns", "k", &hit);
        const time_t after = std::time(nullptr);
        EXPECT_FALSE(hit) << lock;
        // A miss is an ordinary outcome and sets no error.
        EXPECT_EQ(storage->getErrorCode(), Success);
        if (lock) {
            // The first reader to find the entry expired gets the miss and moves the expiry 120
            // seconds ahead. It can then rebuild the value while other readers still hit the old
            // one. With before = 1000 and after = 1001, the new time lies in 1120 to 1121.
            EXPECT_GE(info(file).st_mtime, before + 120);
            EXPECT_LE(info(file).st_mtime, after + 120);
            EXPECT_EQ(get(*storage, "ns", "k", &hit), "old");
            EXPECT_TRUE(hit);
        } else {
            get(*storage, "ns", "k", &hit);
            // Without the lock the expiry stays in the past, so the second reader misses as well.
            EXPECT_FALSE(hit);
        }
    }
}

TEST_F(DiskStorageTest, InsertOnlyIfNotExistKeepsALiveEntryAndReplacesAnExpiredOne)
{
    auto storage = make(2, true);
    ASSERT_TRUE(put(*storage, "ns", "k", "first"));
    EXPECT_FALSE(put(*storage, "ns", "k", "second", 60, true));
    // False together with Success means that a live entry was in the way; a real failure has
    // another code.
    EXPECT_EQ(storage->getErrorCode(), Success);
    EXPECT_EQ(get(*storage, "ns", "k"), "first");
    KFileTimeStamp::setFileTimeStamp(storage->entryPath("ns", "k").constData(), std::time(nullptr) - 5);
    EXPECT_TRUE(put(*storage, "ns", "k", "third", 60, true));
    EXPECT_EQ(get(*storage, "ns", "k"), "third");
}

TEST_F(DiskStorageTest, AnEmptyEntryFileIsAMissButPresent)
{
    auto storage = make(2, true);
    // The path is computed from the names alone; the entry need not exist yet.
    const QByteArray file = storage->entryPath("ns", "k");
    writeFile(file, QByteArray());
    // An expiry in the future leaves the size of 0 as the sole reason for the miss.
    KFileTimeStamp::setFileTimeStamp(file.constData(), std::time(nullptr) + 100);
    bool hit = true;
    get(*storage, "ns", "k", &hit);
    EXPECT_FALSE(hit);
    EXPECT_EQ(log.linesWith("KDiskStorage::checkAndFixTTL(): 0 file size").size(), 1);
    EXPECT_TRUE(log.linesWith("0 file size").first().contains("WARNING"));
    // With true, contains() asks for an entry that could be read; with false, for the presence of
    // the file alone.
    EXPECT_FALSE(storage->contains("ns", "k", true));
    EXPECT_TRUE(storage->contains("ns", "k", false));
    EXPECT_EQ(storage->getLastModified("ns", "k"), -1);
}

TEST_F(DiskStorageTest, FailuresCarryTheirCodesAndTexts)
{
    auto storage = make(2, true);
    bool cleared = false;
    size_t size = 0;
    struct Case
    {
        // Each lambda turns the failure result of its call, such as a null pointer or -1, into
        // false, so the loop can treat the rows alike. The last row follows a failing one, so its
        // Success also shows that an old error code does not linger.
        std::function<bool()> call;
        StorageErrorCode code;
        QByteArray text;
    } cases[] = {
        {[&] { return storage->insert("ns", "", "x", 1, cleared, 60, false); }, EmptyKey, "Cannot use empty key"},
        {[&] { return storage->insert("ns", "k", nullptr, 1, cleared, 60, false); }, WrongParameter, "Empty Pointer"},
        {[&] { return storage->insert("ns", "k", "x", 0, cleared, 60, false); }, WrongParameter, "Empty Pointer"},
        {[&] { return storage->insert("ns", "k", "x", 1, cleared, -1, false); }, TTLError,
         "Failed to set the time to live parameter"},
        {[&] { return storage->value("ns", "", &size) != nullptr; }, EmptyKey, "Cannot use empty key"},
        {[&] { return storage->value("ns", "k", nullptr) != nullptr; }, WrongParameter, "Empty Pointer"},
        {[&] { return storage->contains("ns", "", true); }, EmptyKey, "Cannot use empty key"},
        {[&] { return storage->getLastModified("ns", "") != -1; }, EmptyKey, "Cannot use empty key"},
        {[&] { return storage->remove("ns", "never"); }, Success, ""},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.call()) << c.text.constData();
        EXPECT_EQ(storage->getErrorCode(), c.code) << c.text.constData();
        EXPECT_EQ(storage->getLastError(), c.text);
    }
    // Refused arguments are reported through code and text alone, not through the log.
    EXPECT_TRUE(log.text().isEmpty());

    // A directory of the key that cannot be made.
    writeFile(base() + "/blocked", "file");
    // A plain file stands where the namespace directory belongs. That stops root too, which
    // permission bits would not.
    EXPECT_FALSE(put(*storage, "blocked", "abc", "x"));
    EXPECT_EQ(storage->getErrorCode(), CreateFileError);
    EXPECT_EQ(storage->getLastError(),
              "Could not create path to the key. Key=[abc]. Hash=[900150983CD24FB0D6963F7D28E17F72]. NS=[blocked]");
}

TEST_F(DiskStorageTest, ARefusedLifetimeKeepsTheOldValue)
{
    auto storage = make(2, true);
    ASSERT_TRUE(put(*storage, "ns", "k", "kept"));
    EXPECT_FALSE(put(*storage, "ns", "k", "lost", -5));
    EXPECT_EQ(storage->getErrorCode(), TTLError);
    // The lifetime is refused before the existing file is touched, so the old value survives.
    EXPECT_EQ(get(*storage, "ns", "k"), "kept");
}

TEST_F(DiskStorageTest, NamesThatWouldLeaveTheStorageDirectoryAreRefused)
{
    // This file lies in the parent of the storage directory, which is where a namespace of ".."
    // would lead; clearing that namespace could delete it.
    const QByteArray outside = savePath() + "/outside.txt";
    writeFile(outside, "precious");
    auto hashed = make(2, true);
    auto plain = make(2, false);
    // A key passed with a good namespace just before passes with no other.
    ASSERT_TRUE(put(*hashed, "ok", "k", "x"));
    // The explicit length 3 keeps the zero byte inside the name; without it the array would end
    // after "a".
    for (const QByteArray& ns : {QByteArray("."), QByteArray(".."), QByteArray("a/b"), QByteArray("a\0b", 3)}) {
        EXPECT_FALSE(put(*hashed, ns, "k", "x")) << ns.constData();
        EXPECT_EQ(hashed->getErrorCode(), WrongParameter);
        EXPECT_FALSE(hashed->clear(ns)) << ns.constData();
        EXPECT_EQ(hashed->getErrorCode(), WrongParameter);
    }
    // Unhashed keys name both file and directories. "..x" is harmless as a file name, but its
    // two-character prefix would make the directory "..", just as "page1" makes "pa".
    for (const QByteArray& key : {QByteArray(".."), QByteArray("../x"), QByteArray("..x"), QByteArray("a/b")}) {
        EXPECT_FALSE(put(*plain, "", key, "x")) << key.constData();
        EXPECT_EQ(plain->getErrorCode(), WrongParameter) << key.constData();
    }
    EXPECT_TRUE(QFile::exists(QFile::decodeName(outside)));
    // No refused name left a file beside the storage directory.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"outside.txt"});
}

TEST_F(DiskStorageTest, ClearDeletesFilesButKeepsDirectoriesAndDotFiles)
{
    auto storage = make(2, true);
    // Clearing a namespace that has no entries counts as success.
    EXPECT_TRUE(storage->clear("never-written"));
    ASSERT_TRUE(put(*storage, "a", "k1", "1"));
    ASSERT_TRUE(put(*storage, "b", "k2", "2"));
    writeFile(base() + "/a/.hidden", "h");
    writeFile(base() + "/b/.dir/inside", "i");
    const QByteArray aDir = QFileInfo(QFile::decodeName(storage->entryPath("a", "k1"))).path().toLocal8Bit();

    EXPECT_TRUE(storage->clear("a"));
    // Passing false tests for the file itself, so an entry that had merely expired would fail
    // here.
    EXPECT_FALSE(storage->contains("a", "k1", false));
    EXPECT_TRUE(storage->contains("b", "k2", false));
    EXPECT_TRUE(QFileInfo(QFile::decodeName(aDir)).isDir());

    EXPECT_TRUE(storage->clear(""));
    // This clear reaches the other namespace as well, yet spares dot files and what lies inside
    // dot directories.
    EXPECT_FALSE(storage->contains("b", "k2", false));
    EXPECT_TRUE(QFile::exists(QFile::decodeName(base() + "/a/.hidden")));
    EXPECT_TRUE(QFile::exists(QFile::decodeName(base() + "/b/.dir/inside")));
    EXPECT_TRUE(QFileInfo(QFile::decodeName(aDir)).isDir());
    storage->shutdown(); // joins the two passes, which never ran as threads

    ::chmod(base().constData(), 0500);
    // Root can write whatever the mode says, so the refusal can be tested only where access()
    // confirms it. The mode is restored afterwards in either case, so the directory can be used
    // and removed again.
    if (::access(base().constData(), W_OK) != 0) { // not as root
        EXPECT_FALSE(storage->clear(""));
        EXPECT_EQ(storage->getErrorCode(), RenameError);
        EXPECT_TRUE(storage->getLastError().startsWith("Kovo Cache storage save path is not writable : "));
    }
    ::chmod(base().constData(), 0700);
}

TEST_F(DiskStorageTest, SweepRemovesExpiredFilesAndEmptiedDirectoriesOnly)
{
    auto storage = make(2, true);
    ASSERT_TRUE(put(*storage, "live", "k", "1"));
    ASSERT_TRUE(put(*storage, "dead", "k", "2"));
    const QByteArray dead = storage->entryPath("dead", "k");
    KFileTimeStamp::setFileTimeStamp(dead.constData(), std::time(nullptr) - 1);
    // Put beside the expired entry, with an expiry of 1 that is long past: its age alone would
    // have it removed, so its survival must come from the _T_ name.
    const QByteArray temp = QFileInfo(QFile::decodeName(dead)).path().toLocal8Bit() + "/_T_123abcdef";
    writeFile(temp, "in progress");
    KFileTimeStamp::setFileTimeStamp(temp.constData(), 1);
    ASSERT_TRUE(put(*storage, "gone", "k", "3"));
    KFileTimeStamp::setFileTimeStamp(storage->entryPath("gone", "k").constData(), 1);

    storage->cleanExpiredEntries();
    EXPECT_FALSE(QFile::exists(QFile::decodeName(dead)));
    EXPECT_TRUE(QFile::exists(QFile::decodeName(temp)));
    EXPECT_TRUE(storage->contains("live", "k", true));
    // "gone" lost its one file and its directories went with it. "dead" keeps its directories
    // because the temporary file is still in them.
    EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(base() + "/gone")));
    EXPECT_TRUE(QFileInfo::exists(QFile::decodeName(base() + "/dead")));
    EXPECT_TRUE(QFileInfo(QFile::decodeName(base())).isDir());

    // The sweep alone spared the temporary file. Clearing first deletes the files, that one
    // included, and the sweep then takes the emptied directories but leaves the storage directory
    // itself.
    storage->clear("");
    storage->cleanExpiredEntries();
    EXPECT_TRUE(QDir(QFile::decodeName(base())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_TRUE(QFileInfo(QFile::decodeName(base())).isDir());
}

TEST_F(DiskStorageTest, EntriesCountCountsEveryFileTemporaryOnesIncluded)
{
    auto storage = make(2, true);
    ASSERT_TRUE(put(*storage, "a", "k1", "1"));
    ASSERT_TRUE(put(*storage, "a", "k2", "2"));
    ASSERT_TRUE(put(*storage, "b", "k3", "3"));
    writeFile(base() + "/b/_T_99xxxxxx", "t");
    EXPECT_EQ(storage->getEntriesCount("a"), 2);
    // Two entries in "a", one in "b" and the temporary file there make 4.
    EXPECT_EQ(storage->getEntriesCount(""), 4);
    EXPECT_EQ(storage->getResetCounter(), 0);
    EXPECT_EQ(storage->getType(), TypeDisk);
}

TEST_F(DiskStorageTest, ConstructorFailsWhenTheStorageDirectoryCannotBeMade)
{
    // A path below a plain file can't be created, whoever runs the test; the system's reason ends
    // the message.
    writeFile(savePath() + "/file", "x");
    try {
        KDiskStorage storage(KDiskStorage::KDiskStorageInit(2, savePath() + "/file", 1, "test", true));
        FAIL() << "no exception";
    } catch (const KException& e) {
        // Compares the end alone, so the exception may put its own text in front.
        EXPECT_TRUE(QByteArray(e.what()).endsWith("Unable to create storage directory: " + savePath() +
                                                  "/file/KovoDiskStorageDir. Not a directory"))
            << e.what();
    }
}

TEST_F(DiskStorageTest, ConcurrentWritersNeverLeaveReadersWithAMiss)
{
    auto storage = make(2, true);
    // Stored before the writers start, so from here on a reader has no honest reason to miss.
    ASSERT_TRUE(put(*storage, "race", "k", "AAAA"));
    pid_t writers[2];
    const char* values[] = {"AAAA", "BBBBBBBB"};
    for (int w = 0; w < 2; ++w)
        writers[w] = forkChild([&, w] {
            // Built after the fork, so the child shares files with the parent but no storage
            // object. forkChild() leaves through _exit(), so the child's copy of the fixture is
            // not destroyed and does not delete the directory still in use.
            auto own = make(2, true);
            for (int i = 0; i < 500; ++i)
                if (!put(*own, "race", "k", values[w]))
                    return 1;
            return 0;
        });
    // The two values differ in length and letters, so a truncated or mixed read equals neither and
    // counts as torn.
    int misses = 0, torn = 0;
    for (int i = 0; i < 2000; ++i) {
        bool hit = false;
        const QByteArray read = get(*storage, "race", "k", &hit);
        if (!hit)
            ++misses;
        else if (read != "AAAA" && read != "BBBBBBBB")
            ++torn;
    }
    // Expectations, not assertions: a failing first writer must not keep the second from being
    // waited for.
    for (pid_t pid : writers)
        EXPECT_EQ(waitChild(pid), 0);
    EXPECT_EQ(misses, 0);
    EXPECT_EQ(torn, 0);
}

// Two processes storing and then fetching one key at the same moment, each
// round in a namespace nobody wrote yet, so that both make its directories at
// once: each store succeeds and each fetch finds one of the two values.
TEST_F(DiskStorageTest, TwoProcessesStoringOneKeyAtOnceBothSucceedAndBothFind)
{
    const int rounds = 300;
    const QByteArray values[] = {QByteArray(500, 'a'), QByteArray(500, 'b')};
    // The pipe is the starting signal: children block on a read until the parent writes the
    // round's tokens.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t children[2];
    for (int c = 0; c < 2; ++c)
        children[c] = forkChild([&, c] {
            ::close(go[1]);
            // Opened before the first token is awaited, so that setting up does not delay the
            // round.
            auto own = make(2, true);
            int failures = 0;
            for (int round = 0; round < rounds; ++round) {
                char token = 0;
                // Each child has closed its copy of the write end. If the parent stops early, the
                // read therefore returns 0 and the child leaves with 100 instead of waiting
                // forever.
                if (::read(go[0], &token, 1) != 1)
                    return 100;
                const QByteArray ns = "fresh" + QByteArray::number(round);
                if (!put(*own, ns, "k", values[c])) {
                    // An expectation failing in a child would not reach the parent's test result,
                    // so details go to stderr and the count into the exit code.
                    std::fprintf(stderr, "store: %s\n", own->getLastError().constData());
                    ++failures;
                }
                bool hit = false;
                const QByteArray read = get(*own, ns, "k", &hit);
                // Either value is right, as the other process may have stored after this one.
                if (!hit || (read != values[0] && read != values[1])) {
                    std::fprintf(stderr, "fetch missed in round %d\n", round);
                    ++failures;
                }
            }
            // An exit status keeps 8 bits, so 256 failures would read as 0, a success. The cap of
            // 99 prevents that and keeps 100 free for the missing token.
            return failures > 99 ? 99 : failures;
        });
    ::close(go[0]);
    // Writes 2 tokens in each of 300 rounds, 600 in all, matching the 300 reads of each child.
    for (int round = 0; round < rounds; ++round) {
        // One token for each child: both start the round together.
        ASSERT_EQ(::write(go[1], "xx", 2), 2);
        ::usleep(2000);
    }
    ::close(go[1]);
    // Zero means no failed store or fetch in any round; -1 stands for a child that had to be
    // killed.
    for (pid_t pid : children)
        EXPECT_EQ(waitChild(pid), 0);
}
