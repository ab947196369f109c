/*
 * Tests the shared memory engine on real mappings in a temporary directory, within one process and
 * across forked children. Engines built by the fixture share one set of names, so they see the
 * same store, and so do children that open those names themselves and report through their exit
 * code. Expiry is tested without waiting: two helpers read and overwrite the expiry inside the
 * stored record. What the engine did is then read from return values, error codes and captured log
 * lines.
 */
#include "KException.h"
#include "KMMapHash.h"
#include "KSharedMutex.h"
#include "KShmStorage.h"
#include "StorageTestSupport.h"
#include "TestLogCapture.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>

#include <sys/mman.h>

namespace
{
/// Every test gets its own directory for mappings and semaphore key files,
/// and removes its semaphore at the end.
struct ShmStorageTest : ::testing::Test
{
    QTemporaryDir dir;
    TestLogCapture log;
    // Holding pointers keeps the references returned by make() valid when the vector grows. Being
    // declared last, the engines are also destroyed before the log they write to and the directory
    // they map.
    std::vector<std::unique_ptr<KShmStorage>> engines;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        qputenv("KOVO_TMPDIR", dir.path().toLocal8Bit());
        qunsetenv("INSTALLATION_UID");
    }
    void TearDown() override
    {
        // One engine is enough to delete the store, since they all open the same names. The list
        // is empty when make() threw or when a test has already cleaned up.
        if (!engines.empty())
            engines.front()->deleteShm(KDebug::DEVNULL);
        engines.clear();
    }

    // The size is in bytes. A second call does not make a second store: it attaches another engine
    // to the same files, as another process would.
    KShmStorage& make(qint64 size = 256 * 1024, int lockOnExpire = 1, int maxNamespaces = 0)
    {
        engines.emplace_back(
            new KShmStorage(KShmStorage::KShmStorageInit("test_cache", size, lockOnExpire, "KShmStorage"), log.id()));
        engines.back()->setErrorStream(log.id());
        engines.back()->setMaxNamespace(maxNamespaces);
        return *engines.back();
    }

    // When given, cleared is written on failure too. An insert can empty the namespace and still
    // return false.
    static bool put(KShmStorage& shm, const QByteArray& ns, const QByteArray& key, const QByteArray& data,
                    long ttl = 60, bool onlyIfNotExist = false, bool* cleared = nullptr)
    {
        bool flag = false;
        const bool ok = shm.insert(ns, key, data.constData(), size_t(data.size()), flag, ttl, onlyIfNotExist);
        if (cleared)
            *cleared = flag;
        return ok;
    }

    // Returns a copy of the engine's data. A miss and a stored empty value both come back as an
    // empty array, so a test that must tell them apart passes hit.
    static QByteArray get(KShmStorage& shm, const QByteArray& ns, const QByteArray& key, bool* hit = nullptr)
    {
        size_t size = 99;
        const char* data = shm.value(ns, key, &size);
        if (hit)
            *hit = data != nullptr;
        return data ? QByteArray(data, int(size)) : QByteArray();
    }

    /// The expiry field of a stored record, read from the mapping.
    static qint64 storedExpiry(KShmStorage& shm, const QByteArray& ns, const QByteArray& key)
    {
        // The namespace must be open in this engine and the key present, as the record is read
        // without a check. Keys are stored with a trailing NUL, which the lookup has to include,
        // and the expiry fills the first 8 bytes of the record.
        QByteArray record;
        shm.getNsHash(ns, false)->value(key + QByteArray(1, '\0'), record);
        qint64 expiry = 0;
        std::memcpy(&expiry, record.constData(), 8);
        return expiry;
    }

    // This overload of value() yields an address inside the mapping, so the copy below changes the
    // stored record itself. It takes no lock, so no other process may be writing at the time.
    static void setStoredExpiry(KShmStorage& shm, const QByteArray& ns, const QByteArray& key, qint64 expiry)
    {
        char* data = nullptr;
        int size = 0;
        ASSERT_TRUE(shm.getNsHash(ns, false)->value(key + QByteArray(1, '\0'), data, size));
        std::memcpy(data, &expiry, 8);
    }
};
} // namespace

TEST_F(ShmStorageTest, TwoProcessesShareValues)
{
    KShmStorage& shm = make();
    ASSERT_TRUE(put(shm, "users", "alice", "from parent"));
    // The child builds its own engine, which finds the store by name. Exit code 1 means the
    // parent's value was not seen, 2 that the child's insert failed.
    const pid_t child = forkChild([&] {
        KShmStorage own(KShmStorage::KShmStorageInit("test_cache", 256 * 1024, 1, "KShmStorage"), KDebug::DEVNULL);
        size_t size = 0;
        const char* data = own.value("users", "alice", &size);
        if (!data || QByteArray(data, int(size)) != "from parent")
            return 1;
        bool cleared = false;
        return own.insert("users", "bob", "from child", 10, cleared, 60, false) ? 0 : 2;
    });
    // Waiting first makes sure the child's insert is finished before the parent looks for it.
    ASSERT_EQ(waitChild(child), 0);
    EXPECT_EQ(get(shm, "users", "bob"), "from child");
}

TEST_F(ShmStorageTest, TheRegistryListsNamespacesOfOtherProcesses)
{
    KShmStorage& shm = make();
    ASSERT_TRUE(put(shm, "mine", "k", "v"));
    const pid_t child = forkChild([&] {
        KShmStorage own(KShmStorage::KShmStorageInit("test_cache", 256 * 1024, 1, "KShmStorage"), KDebug::DEVNULL);
        bool cleared = false;
        return own.insert("theirs", "k", "w", 1, cleared, 60, false) ? 0 : 1;
    });
    ASSERT_EQ(waitChild(child), 0);
    // A namespace made elsewhere is not listed until loadNameSpaces() reads the registry again.
    EXPECT_FALSE(shm.getNameSpaces().contains("theirs"));
    shm.loadNameSpaces(log.id());
    EXPECT_TRUE(shm.getNameSpaces().contains("theirs"));
    EXPECT_EQ(log.linesWith("Found namespaces... (mine, theirs)").size(), 1);
    EXPECT_EQ(get(shm, "theirs", "k"), "w");

    // A later engine opens what is registered at construction.
    KShmStorage& later = make();
    EXPECT_TRUE(later.getNameSpaces().contains("mine"));
    later.loadNameSpaces(log.id());
    EXPECT_EQ(log.linesWith("is already loaded, continue").size(), 1 + 2); // "mine" first, then both
}

// A start refused over damaged files names every one of them, so that one
// restart after deleting them brings the store back.
TEST_F(ShmStorageTest, AStartOverDamagedFilesNamesEveryDamagedFile)
{
    // The first pass runs without an installation id, the second with one, which ends each file
    // name in "_4242".
    for (const char* uid : {"", "4242"}) {
        if (*uid)
            qputenv("INSTALLATION_UID", uid);
        const QString suffix = *uid ? QStringLiteral("_") + QLatin1String(uid) : QString();
        const QString prefix = dir.path() + QStringLiteral("/kshm_");
        {
            // The inner block closes this engine before its files are damaged, so the later
            // constructors open them afresh.
            KShmStorage shm(KShmStorage::KShmStorageInit("test_cache", 64 * 1024, 1, "KShmStorage"), log.id());
            ASSERT_TRUE(put(shm, "a", "k", "v"));
            ASSERT_TRUE(put(shm, "b", "k", "v"));
        }
        const QString lock = prefix + "test_cache_shmwritestorage" + suffix;
        const QString registry = prefix + "KShmStorage_KovoNSHashes" + suffix;
        const QString a = prefix + "KShmStorage_a" + suffix;
        const QString b = prefix + "KShmStorage_b" + suffix;
        // Opening a missing file with ReadWrite would create it, so the names are proved to exist
        // before the damage is done.
        for (const QString& file : {lock, registry, a, b})
            ASSERT_TRUE(QFile::exists(file)) << file.toStdString();

        // One combination of damaged files and the start of the message it must give. The lock
        // decides the opening words, and the number of files decides between "file is" and "files
        // are".
        struct Case
        {
            const char* name;
            QStringList damage;
            const char* head;
        };
        const QList<Case> cases{
            {"the lock alone", {lock}, "Fatal error: failed to allocate semaphore. Shared memory file is damaged: "},
            {"the registry and a namespace", {registry, a},
             "Failed to create or attach shared memory: Shared memory files are damaged: "},
            {"the lock, the registry and a namespace", {lock, registry, a},
             "Fatal error: failed to allocate semaphore. Shared memory files are damaged: "},
        };
        for (const Case& c : cases) {
            // Keeps the first 8 bytes of each damaged file, so that it can be mended after the
            // case.
            QMap<QString, QByteArray> saved;
            for (const QString& file : c.damage) {
                QFile f(file);
                ASSERT_TRUE(f.open(QIODevice::ReadWrite));
                saved[file] = f.read(8);
                ASSERT_TRUE(f.seek(0));
                ASSERT_EQ(f.write(QByteArray(8, '\xff')), 8); // a header larger than the file
            }
            // Stays empty if the constructor does not throw, and then the startsWith() check
            // fails.
            QString text;
            try {
                KShmStorage shm(KShmStorage::KShmStorageInit("test_cache", 64 * 1024, 1, "KShmStorage"),
                                KDebug::DEVNULL);
            } catch (const KException& e) {
                text = QString::fromLocal8Bit(e.what());
            }
            EXPECT_TRUE(text.startsWith(QLatin1String(c.head))) << c.name << ": " << text.toStdString();
            EXPECT_TRUE(text.endsWith(QStringLiteral("(with the web server stopped) to have %1 made anew")
                                          .arg(c.damage.size() == 1 ? "it" : "them")))
                << text.toStdString();
            for (const QString& file : c.damage)
                EXPECT_TRUE(text.contains(file)) << c.name << ": " << text.toStdString();
            EXPECT_FALSE(text.contains(b)) << "an intact namespace is not named: " << text.toStdString();
            // Mended before the next case, which would otherwise inherit this damage and name more
            // files than it lists. ReadWrite does not truncate, so the rest of each file is kept.
            for (auto it = saved.constBegin(); it != saved.constEnd(); ++it) {
                QFile f(it.key());
                ASSERT_TRUE(f.open(QIODevice::ReadWrite));
                ASSERT_EQ(f.write(it.value()), 8);
            }
        }
        // Mended, the files open again with their values.
        KShmStorage& shm = make(64 * 1024);
        EXPECT_EQ(get(shm, "a", "k"), "v") << uid;
        // The second pass must start in an empty directory, so the store is deleted and leftover
        // files go too. Clearing the list also drops engines whose store no longer exists.
        engines.front()->deleteShm(KDebug::DEVNULL);
        engines.clear();
        for (const QString& file : QDir(dir.path()).entryList(QDir::Files))
            QFile::remove(dir.filePath(file));
    }
    qunsetenv("INSTALLATION_UID");
}

TEST_F(ShmStorageTest, AFullNamespaceIsEmptiedAlone)
{
    KShmStorage& shm = make(64 * 1024);
    ASSERT_TRUE(put(shm, "other", "keep", "survivor"));
    bool cleared = false;
    int i = 0;
    // A 64 KiB mapping holds fewer than 66 values of 1000 bytes, so the flag comes up early. The
    // 10000 merely bounds the loop should it not.
    for (; i < 10000 && !cleared; ++i)
        ASSERT_TRUE(put(shm, "full", "k" + QByteArray::number(i), QByteArray(1000, 'x'), 60, false, &cleared));
    ASSERT_TRUE(cleared);
    EXPECT_EQ(log.linesWith("Insert failed due to out-of-memory. Clearing shared memory cache").size(), 1);
    EXPECT_TRUE(log.linesWith("out-of-memory").first().contains("NOTICE"));
    // The namespace was emptied and the insert then repeated, so the record that did not fit is
    // the one left. The loop still stepped i after that insert, hence i - 1 below.
    EXPECT_EQ(shm.getEntriesCount("full"), 1);
    EXPECT_EQ(get(shm, "full", "k" + QByteArray::number(i - 1)).size(), 1000);
    // Each namespace has a mapping of its own, so filling one leaves the others alone.
    EXPECT_EQ(get(shm, "other", "keep"), "survivor");
}

TEST_F(ShmStorageTest, ARecordLargerThanTheMappingFailsAfterEmptyingIt)
{
    KShmStorage& shm = make(64 * 1024);
    ASSERT_TRUE(put(shm, "ns", "small", "x"));
    bool cleared = false;
    // 128 KiB cannot fit into 64 KiB: the first attempt fails, the namespace is emptied, and the
    // second attempt fails too. The earlier "small" entry is lost, which the caller learns from
    // cleared.
    EXPECT_FALSE(put(shm, "ns", "huge", QByteArray(128 * 1024, 'h'), 60, false, &cleared));
    EXPECT_TRUE(cleared);
    // The code stays Success although the insert returned false, so the return value has to be
    // checked.
    EXPECT_EQ(shm.getErrorCode(), Success);
    EXPECT_EQ(log.linesWith("Failed to insert entry with key (second attempt): huge").size(), 1);
    EXPECT_EQ(shm.getEntriesCount("ns"), 0);
}

TEST_F(ShmStorageTest, ALimitOfNAllowsNPlusOneNamespaces)
{
    KShmStorage& shm = make(64 * 1024, 1, 2);
    KShmStorage& early = make(64 * 1024, 1, 2); // opened before "b" exists
    // With a limit of 2 the names "", "a" and "b" are accepted and the fourth, "c", is refused.
    for (const char* ns : {"", "a", "b"})
        ASSERT_TRUE(put(shm, ns, "k", "v")) << ns;
    EXPECT_FALSE(put(shm, "c", "k", "v"));
    EXPECT_EQ(shm.getErrorCode(), OutOfMemory);
    EXPECT_EQ(shm.getLastError(), "can't allocate more namespaces, reason: Max namespace count reached");
    EXPECT_EQ(log.linesWith("Max namespace count reached: 2").size(), 1);
    EXPECT_TRUE(put(shm, "a", "k2", "v"));

    // The limit is checked before the mapping: an engine that has not opened
    // "b" yet cannot insert into it until a read has opened it.
    EXPECT_FALSE(put(early, "b", "k", "w"));
    EXPECT_EQ(early.getErrorCode(), OutOfMemory);
    // Reading is not subject to the limit. It opens the mapping, after which the insert that was
    // refused above goes through.
    EXPECT_EQ(get(early, "b", "k"), "v");
    EXPECT_TRUE(put(early, "b", "k", "w"));
    EXPECT_EQ(get(shm, "b", "k"), "w");
}

TEST_F(ShmStorageTest, LockOnExpireMovesTheOldExpiryOn)
{
    KShmStorage& shm = make();
    ASSERT_TRUE(put(shm, "ns", "k", "old"));
    const qint64 past = qint64(std::time(nullptr)) - 10;
    setStoredExpiry(shm, "ns", "k", past);
    bool hit = true;
    get(shm, "ns", "k", &hit);
    EXPECT_FALSE(hit);
    // The stored time was now - 10, so adding 120 s gives about now + 110. The reader that missed
    // can renew the value while later readers still get the old one.
    EXPECT_EQ(storedExpiry(shm, "ns", "k"), past + 120);
    EXPECT_EQ(get(shm, "ns", "k", &hit), "old");
    EXPECT_TRUE(hit);

    // Long expired: a miss each time, each read moving it on by 120 s.
    const qint64 longAgo = qint64(std::time(nullptr)) - 500;
    setStoredExpiry(shm, "ns", "k", longAgo);
    get(shm, "ns", "k", &hit);
    EXPECT_FALSE(hit);
    get(shm, "ns", "k", &hit);
    EXPECT_FALSE(hit);
    // From 500 s ago, two reads bring the expiry to 260 s ago, which is still a miss. The fifth
    // read would move it to 100 s ahead, and the sixth would hit.
    EXPECT_EQ(storedExpiry(shm, "ns", "k"), longAgo + 240);

    KShmStorage& plain = make(256 * 1024, 0);
    ASSERT_TRUE(put(plain, "ns2", "k", "v"));
    setStoredExpiry(plain, "ns2", "k", past);
    get(plain, "ns2", "k", &hit);
    EXPECT_FALSE(hit);
    // With lockOnExpire at 0 an expired read leaves the stored time alone, so the entry keeps
    // missing.
    EXPECT_EQ(storedExpiry(plain, "ns2", "k"), past);
}

TEST_F(ShmStorageTest, LifetimesAndInsertOnlyIfNotExist)
{
    KShmStorage& shm = make();
    const qint64 before = std::time(nullptr);
    ASSERT_TRUE(put(shm, "ns", "forever", "v", 0));
    EXPECT_GE(storedExpiry(shm, "ns", "forever"), before + 31556926);
    EXPECT_LE(storedExpiry(shm, "ns", "forever"), qint64(std::time(nullptr)) + 31556926);
    EXPECT_FALSE(put(shm, "ns", "neg", "v", -1));
    EXPECT_EQ(shm.getErrorCode(), TTLError);
    EXPECT_EQ(shm.getLastError(), "Failed to set the time to live parameter");

    // The key is still alive, so the insert is declined. It returns false with the code Success
    // and keeps the old value.
    EXPECT_FALSE(put(shm, "ns", "forever", "other", 60, true));
    EXPECT_EQ(shm.getErrorCode(), Success);
    EXPECT_EQ(get(shm, "ns", "forever"), "v");
    // An expiry equal to now has expired.
    setStoredExpiry(shm, "ns", "forever", std::time(nullptr));
    // The last argument asks whether expiry counts: true treats an expired entry as absent, false
    // reports the record that is still stored.
    EXPECT_FALSE(shm.contains("ns", "forever", true));
    EXPECT_TRUE(shm.contains("ns", "forever", false));
    // For an insert only if absent, an expired entry counts as absent and is replaced.
    EXPECT_TRUE(put(shm, "ns", "forever", "new", 60, true));
    EXPECT_EQ(get(shm, "ns", "forever"), "new");
}

TEST_F(ShmStorageTest, MissesAndFailuresCarryTheirCodes)
{
    KShmStorage& shm = make();
    bool hit = true;
    size_t size = 99;
    EXPECT_EQ(shm.value("nobody", "k", &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(shm.getErrorCode(), Success);
    EXPECT_EQ(shm.value("nobody", "k", nullptr), nullptr);
    EXPECT_EQ(shm.getErrorCode(), WrongParameter);
    EXPECT_EQ(shm.getLastError(), "Empty Pointer");
    // Clearing an unknown namespace succeeds, while removing a key from one fails with
    // DeleteError.
    EXPECT_TRUE(shm.clear("nobody"));
    EXPECT_FALSE(shm.remove("nobody", "k"));
    EXPECT_EQ(shm.getErrorCode(), DeleteError);
    EXPECT_EQ(shm.getLastError(), "Namespace not found");

    ASSERT_TRUE(put(shm, "ns", "k", "v"));
    setStoredExpiry(shm, "ns", "k", 1);
    EXPECT_TRUE(shm.remove("ns", "k")); // expired entries are removed too
    EXPECT_FALSE(shm.remove("ns", "k"));
    EXPECT_EQ(shm.getLastError(), "Key not found");
    // Only the second removal from "ns" logs this. The one from "nobody" also used the key "k" but
    // stopped at the missing namespace.
    EXPECT_EQ(log.linesWith("Could not remove cache entry, with key: k : No such key").size(), 1);
    get(shm, "ns", "k", &hit);
    EXPECT_FALSE(hit);
    EXPECT_EQ(shm.getType(), TypeShm);
}

TEST_F(ShmStorageTest, EmptyAndSlashedNamespaceNames)
{
    KShmStorage& shm = make();
    ASSERT_TRUE(put(shm, "", "k", "global"));
    // The empty name is stored as "__GLOBAL_NS__", so both names reach the same values.
    // shmDumpHash() does not translate it, hence the empty dump for "" below.
    EXPECT_EQ(get(shm, "__GLOBAL_NS__", "k"), "global");
    EXPECT_EQ(shm.getEntriesCount(""), 1);
    EXPECT_FALSE(shm.shmDumpKeyInfo("", "k").isEmpty());
    EXPECT_TRUE(shm.shmDumpHash("").isEmpty());
    EXPECT_FALSE(shm.shmDumpHash("__GLOBAL_NS__").isEmpty());

    ASSERT_TRUE(put(shm, "a_b", "k", "slashed"));
    // A slash in a namespace name becomes an underscore, so "a/b" and "a_b" are one namespace.
    EXPECT_TRUE(shm.clear("a/b"));
    EXPECT_EQ(shm.getEntriesCount("a_b"), 0);

    ASSERT_TRUE(put(shm, "x", "k", "1"));
    // Clearing the empty name empties the other namespaces as well, not just the global one.
    EXPECT_TRUE(shm.clear(""));
    EXPECT_EQ(shm.getEntriesCount(""), 0);
    EXPECT_EQ(shm.getEntriesCount("x"), 0);

    // This name belongs to the registry of namespaces, so it is refused for values.
    EXPECT_FALSE(put(shm, "KovoNSHashes", "k", "v"));
    EXPECT_EQ(shm.getErrorCode(), WrongParameter);
}

TEST_F(ShmStorageTest, EntriesCountAndMemoryUse)
{
    KShmStorage& shm = make();
    ASSERT_TRUE(put(shm, "ns", "a", QByteArray(100, 'a')));
    ASSERT_TRUE(put(shm, "ns", "b", QByteArray(100, 'b')));
    setStoredExpiry(shm, "ns", "a", 1);
    // An expired record is counted until something removes it.
    EXPECT_EQ(shm.getEntriesCount("ns"), 2);
    const long used = shm.memUsage();
    ASSERT_TRUE(put(shm, "ns", "b", QByteArray(50, 'c')));
    // 50 bytes fit where 100 were, so the value is replaced in place and the use is unchanged. The
    // 400 bytes further down need a larger block.
    EXPECT_EQ(shm.memUsage(), used);
    ASSERT_TRUE(put(shm, "ns", "b", QByteArray(400, 'd')));
    EXPECT_GT(shm.memUsage(), used);
    EXPECT_TRUE(shm.remove("ns", "b"));
    EXPECT_EQ(shm.getEntriesCount("ns"), 1);
    EXPECT_TRUE(shm.clear("ns"));
    EXPECT_EQ(shm.getEntriesCount("ns"), 0);
    EXPECT_GT(shm.shmSize(), 0);
}

TEST_F(ShmStorageTest, SizesBeyondTheMappingHeaderAreRefused)
{
    // This is 5 GiB, or 5368709120 bytes, more than 32 bits can hold. The cast comes before the
    // shift because 5 << 30 would overflow an int.
    EXPECT_THROW(make(qint64(5) << 30), KException);
    EXPECT_EQ(log.linesWith("KShmStorage():").size(), 1);
}

TEST_F(ShmStorageTest, ReadersBesideAWriterInOtherProcessesNeverSeeATornValue)
{
    // Each value is one letter repeated, its length fixed by the letter: a
    // read that mixed two writes shows as mixed letters or a wrong length.
    auto valueOf = [](int letter) { return QByteArray(10 + letter * 11, char('a' + letter)); };
    // Checks a value against its own first letter: "c" is letter 2, so it must be 10 + 2 * 11 = 32
    // bytes, all of them "c". The empty test comes first because at(0) needs a byte.
    auto whole = [](const QByteArray& v) {
        if (v.isEmpty() || v.at(0) < 'a' || v.at(0) > 'z')
            return false;
        const int letter = v.at(0) - 'a';
        return v.size() == 10 + letter * 11 && v.count(v.at(0)) == v.size();
    };
    const int keys = 16;
    KShmStorage& shm = make(1024 * 1024);
    // Filled before the fork, so that readers have something to hit from the start.
    for (int k = 0; k < keys; ++k)
        ASSERT_TRUE(put(shm, "race", "k" + QByteArray::number(k), valueOf(0)));

    // Set by the writer when it is done; readers also stop after 30 s.
    auto* done = static_cast<std::atomic<int>*>(
        ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    // Shared anonymous memory stays common to parent and children after a fork, which is how the
    // flag reaches the readers. mmap() reports failure as MAP_FAILED, not as null.
    ASSERT_NE(done, MAP_FAILED);
    done->store(0);
    auto engine = [] {
        return new KShmStorage(KShmStorage::KShmStorageInit("test_cache", 1024 * 1024, 1, "KShmStorage"),
                               KDebug::DEVNULL);
    };
    std::vector<pid_t> readers;
    for (int r = 0; r < 3; ++r)
        readers.push_back(forkChild([&] {
            std::unique_ptr<KShmStorage> own(engine());
            QElapsedTimer timer;
            timer.start();
            long hits = 0;
            while (done->load() == 0 && timer.elapsed() < 30000) {
                for (int k = 0; k < keys; ++k) {
                    size_t size = 0;
                    const char* data = own->value("race", "k" + QByteArray::number(k), &size);
                    // A miss is expected here, since the writer empties the namespace from time to
                    // time.
                    if (!data)
                        continue;
                    if (!whole(QByteArray(data, int(size))))
                        return 1;
                    ++hits;
                }
            }
            // A reader that never hit has proved nothing, so it fails with 2. A torn value has
            // already returned 1.
            return hits > 0 ? 0 : 2;
        }));
    const pid_t writer = forkChild([&] {
        std::unique_ptr<KShmStorage> own(engine());
        bool cleared = false;
        // Letters up and down: values replaced in place and in new blocks,
        // with the namespace emptied now and then (and when it fills).
        for (int i = 0; i < 40000; ++i) {
            // 7 and 26 share no factor, so the steps reach all 26 letters. The lengths jump about,
            // 10, 87, 164, 241, 32 and so on, which makes values shrink and grow.
            const int letter = (i * 7) % 26;
            const QByteArray v = valueOf(letter);
            if (!own->insert("race", "k" + QByteArray::number(i % keys), v.constData(), size_t(v.size()), cleared, 60,
                             false))
                return 1;
            if (i % 5000 == 4999 && !own->clear("race"))
                return 2;
        }
        done->store(1);
        return 0;
    });
    EXPECT_EQ(waitChild(writer), 0);
    // Set again by the parent in case the writer failed before setting it. The readers would
    // otherwise run on to their 30 s limit.
    done->store(1);
    for (pid_t reader : readers)
        EXPECT_EQ(waitChild(reader), 0);
    ::munmap(done, sizeof(std::atomic<int>));
}

TEST_F(ShmStorageTest, AWriterThatDiesMidWriteBlocksNoOne)
{
    KShmStorage& shm = make();
    ASSERT_TRUE(put(shm, "ns", "k", "before"));
    // Dies holding the writer lock, its write sequence left odd.
    const pid_t writer = forkChild([] {
        KSharedMutex lock("test_cache_shmwritestorage");
        KMMapHash hash;
        if (!lock.acquire() || !hash.attach("KShmStorage_ns"))
            return 1;
        // _exit() skips destructors, so neither this scope nor the lock above gets to end its
        // work.
        KMMapHash::WriteScope scope(hash);
        ::_exit(0);
        return 0;
    });
    ASSERT_EQ(waitChild(writer), 0);
    // In a child, so that a lock never given back fails the test, not hangs it.
    const pid_t after = forkChild([] {
        KShmStorage own(KShmStorage::KShmStorageInit("test_cache", 256 * 1024, 1, "KShmStorage"), KDebug::DEVNULL);
        size_t size = 0;
        const char* data = own.value("ns", "k", &size);
        if (!data || QByteArray(data, int(size)) != "before")
            return 1;
        bool cleared = false;
        if (!own.insert("ns", "k", "after", 5, cleared, 60, false))
            return 2;
        // An even sequence means no write is open, so the insert has brought the odd one left by
        // the dead writer back to rest. Exit code 3 says it did not.
        return own.getNsHash("ns", false)->readBegin() % 2 == 0 ? 0 : 3;
    });
    EXPECT_EQ(waitChild(after, 30000), 0);
    EXPECT_EQ(get(shm, "ns", "k"), "after");
}
