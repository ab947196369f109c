/*
 * Runs the storage manager singleton against its shared memory and disk engines, then checks the
 * lifetime and settings arithmetic they rest on. The fixture points the process at a fresh
 * temporary directory and starts the manager there, and the fixture tests reach both engines
 * through that manager. TearDown asks getInstance() again instead of trusting the saved pointer,
 * since a test may have shut that manager down. The last test needs no running engine: it calls
 * static functions and builds settings objects.
 */
#include "KShmStorage.h"
#include "KStorageInit.h"
#include "KStorageManager.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <ctime>

namespace
{
struct StorageManagerTest : ::testing::Test
{
    QTemporaryDir dir;
    KStorageManager* manager = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The environment is set before startup because the engines place their files under this
        // directory. An inherited INSTALLATION_UID would add a suffix to the mapping names, so it
        // is removed as well.
        qputenv("KOVO_TMPDIR", dir.path().toLocal8Bit());
        qunsetenv("INSTALLATION_UID");
        manager = KStorageManager::getInstance();
        // 64 KiB mappings, depth 2, lock on expire, default namespace limit.
        ASSERT_EQ(manager->startup(KStorageInit(32, 2, QFile::encodeName(dir.path()), 1, 0, 64)), 3);
    }
    void TearDown() override
    {
        // The mappings are deleted before shutdown, because the engine is reached through the
        // manager. A manager without engines returns null here, hence the check.
        if (KShmStorage* shm = static_cast<KShmStorage*>(KStorageManager::getInstance()->getStorage(TypeShm)))
            shm->deleteShm(KDebug::DEVNULL);
        KStorageManager::getInstance()->shutdown(KDebug::DEVNULL, true);
    }
};
} // namespace

TEST_F(StorageManagerTest, StartupRegistersBothEnginesOnce)
{
    KStorage* shm = manager->getStorage(TypeShm);
    KStorage* disk = manager->getStorage(TypeDisk);
    ASSERT_NE(shm, nullptr);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(shm->getType(), TypeShm);
    EXPECT_EQ(disk->getType(), TypeDisk);
    // A repeated startup gives the same result and keeps the registered engine, so a pointer
    // fetched earlier still matches on the next line.
    EXPECT_EQ(manager->startup(KStorageInit(32, 2, QFile::encodeName(dir.path()), 1, 0, 64)), 3);
    EXPECT_EQ(manager->getStorage(TypeShm), shm);
    // The fixture passes 0 as the namespace limit; that selects the default and is not a limit of
    // zero.
    EXPECT_EQ(static_cast<KShmStorage*>(shm)->getMaxNamespace(), KStorageInit::DefaultMaxNamespaces);
    EXPECT_EQ(manager->getStorage(StorageType(0)), nullptr);
    EXPECT_EQ(manager->getStorage(TypeMax), nullptr);
}

TEST_F(StorageManagerTest, CallsGoToTheEngineOfTheirType)
{
    char data[] = "value";
    bool cleared = false;
    for (StorageType type : {TypeShm, TypeDisk}) {
        ASSERT_TRUE(manager->insert(type, "ns", "k", data, 5, cleared, 60, false)) << manager->getLastError().constData();
        size_t size = 0;
        char* got = manager->value(type, "ns", "k", &size);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(QByteArray(got, int(size)), "value");
        manager->freeResult(type, got);
        EXPECT_TRUE(manager->contains(type, "ns", "k", true));
        EXPECT_TRUE(manager->remove(type, "ns", "k"));
        // A miss is not an error: the pointer is null, the size becomes 0 and the code is Success.
        // Callers have to tell a miss by the pointer.
        EXPECT_EQ(manager->value(type, "ns", "k", &size), nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(manager->getErrorCode(), Success);
        EXPECT_TRUE(manager->clear(type, ""));
    }
    EXPECT_FALSE(cleared);
}

TEST_F(StorageManagerTest, BadTypesEmptyKeysAndEngineErrors)
{
    char data[] = "v";
    bool cleared = false;
    // Starts at 7 so that the 0 after the first failed lookup must have been written by value().
    size_t size = 7;
    for (int type : {0, 3, 9, 42}) {
        EXPECT_FALSE(manager->insert(StorageType(type), "ns", "k", data, 1, cleared, 60, false));
        EXPECT_EQ(manager->getErrorCode(), BadStorageType);
        EXPECT_EQ(manager->getLastError(), "Could not find storage type requested");
        EXPECT_EQ(manager->value(StorageType(type), "ns", "k", &size), nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_FALSE(manager->clear(StorageType(type), "ns"));
        EXPECT_EQ(manager->getErrorCode(), BadStorageType);
    }
    EXPECT_FALSE(manager->insert(TypeDisk, "ns", "", data, 1, cleared, 60, true));
    EXPECT_EQ(manager->getErrorCode(), EmptyKey);
    EXPECT_EQ(manager->getLastError(), "Cannot insert object with empty key");

    EXPECT_FALSE(manager->insert(TypeDisk, "ns", "k", data, 1, cleared, -3, false));
    EXPECT_EQ(manager->getErrorCode(), TTLError);
    EXPECT_EQ(manager->getLastError(), "Failed to set the time to live parameter");
    // The size pointer is mandatory. This null result carries WrongParameter, whereas an ordinary
    // miss carries Success.
    EXPECT_EQ(manager->value(TypeDisk, "ns", "k", nullptr), nullptr);
    EXPECT_EQ(manager->getErrorCode(), WrongParameter);
}

TEST_F(StorageManagerTest, AfterShutdownANewManagerHasNoEngines)
{
    manager->shutdown(KDebug::DEVNULL, false);
    // Fetched again because shutdown ended the old manager. The new one answers calls but knows no
    // engine until startup runs.
    manager = KStorageManager::getInstance();
    char data[] = "v";
    bool cleared = false;
    EXPECT_FALSE(manager->insert(TypeShm, "ns", "k", data, 1, cleared, 60, false));
    EXPECT_EQ(manager->getErrorCode(), BadStorageType);
    // Let TearDown find engines to clean up again.
    manager->startup(KStorageInit(32, 2, QFile::encodeName(dir.path()), 1, 0, 64));
}

TEST_F(StorageManagerTest, KeyDumpsSplitAtTheFirstDoubleColon)
{
    KShmStorage* shm = static_cast<KShmStorage*>(manager->getStorage(TypeShm));
    bool cleared = false;
    ASSERT_TRUE(shm->insert("a_b", "k", "1", 1, cleared, 60, false));
    ASSERT_TRUE(shm->insert("", "k", "2", 1, cleared, 60, false));
    ASSERT_TRUE(shm->insert("n", "x::y", "3", 1, cleared, 60, false));
    // Pairs the text given to the manager with the namespace and key it must split into. "n::x::y"
    // gives "n" and "x::y", a text without colons belongs to the empty namespace, and the slash in
    // "a/b" is read as an underscore.
    struct Case
    {
        QByteArray text, ns, key;
    } cases[] = {{"a/b::k", "a_b", "k"}, {"k", "", "k"}, {"n::x::y", "n", "x::y"}};
    for (const Case& c : cases) {
        const QString dump = manager->shmDumpKeyInfo(c.text);
        // Two empty dumps would compare equal on the next line, so emptiness is ruled out first.
        EXPECT_FALSE(dump.isEmpty()) << c.text.constData();
        EXPECT_EQ(dump, shm->shmDumpKeyInfo(c.ns, c.key)) << c.text.constData();
    }
    EXPECT_EQ(manager->shmDumpHash("a_b"), shm->shmDumpHash("a_b"));
}

TEST(KStorageTest, LifetimesToWriteAndSettings)
{
    // Taken before the calls for the lower bounds; the upper bound reads the clock again
    // afterwards, so a second that ticks over in between does no harm.
    const long now = long(std::time(nullptr));
    EXPECT_GE(KStorage::getTTLToWrite(0), now + 31556926);
    EXPECT_LE(KStorage::getTTLToWrite(0), long(std::time(nullptr)) + 31556926);
    EXPECT_GE(KStorage::getTTLToWrite(60), now + 60);
    EXPECT_EQ(KStorage::getTTLToWrite(-5), -1);
    // validateTTL() takes an absolute expiry time, as getTTLToWrite() returns it, not a lifetime
    // in seconds.
    EXPECT_FALSE(KStorage::validateTTL(now - 1));
    EXPECT_TRUE(KStorage::validateTTL(now + 100));

    // The last argument is a size in KiB and wins over the first, which is in MiB: 64 gives 64 *
    // 1024 bytes and the 32 is ignored. With 0 there, as in the second object, the size is 32 *
    // 1048576.
    const KStorageInit kib(32, 1, "/save", 0, 5, 64);
    EXPECT_EQ(kib.getShmInitData().getShmSize(), 64 * 1024);
    EXPECT_EQ(kib.getShmInitData().getIdentifier(), "kovo_cache");
    EXPECT_EQ(kib.getShmInitData().getShmName(), "KShmStorage");
    EXPECT_FALSE(kib.getShmInitData().getLockOnExpire());
    EXPECT_EQ(kib.getMaxNamespaces(), 5);
    EXPECT_TRUE(kib.getDiskInitData().getMd5Key());
    EXPECT_EQ(kib.getDiskInitData().getDirDepthLevel(), 1);
    const KStorageInit mib(32, 2, "/save", 1, 0, 0);
    EXPECT_EQ(mib.getShmInitData().getShmSize(), 32 * 1048576);
    EXPECT_EQ(mib.getMaxNamespaces(), KStorageInit::DefaultMaxNamespaces);
}
