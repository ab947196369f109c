#include "KMMapHash.h"

#include "ShmTestDir.h"
#include "TestFiles.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

const long kEntry = 48;

long rounded(long n)
{
    return (n + 7) & ~7L;
}

class KMMapHashTest : public ShmTestDir
{
protected:
    QByteArray fileBytes(const char* name) const { return TestFiles::read(path(name)); }

    template <typename T>
    static T at(const QByteArray& bytes, int fileOffset)
    {
        T v;
        std::memcpy(&v, bytes.constData() + fileOffset, sizeof(T));
        return v;
    }

    // Keys that all fall into one chain.
    static QList<QByteArray> collidingKeys(int count)
    {
        QList<QByteArray> keys;
        const quint32 index = KMMapHash::indexOf("k0");
        for (int i = 0; keys.size() < count; ++i) {
            const QByteArray key = "k" + QByteArray::number(i);
            if (KMMapHash::indexOf(key) == index)
                keys.append(key);
        }
        return keys;
    }
};

TEST_F(KMMapHashTest, IndexIsTheSeedZeroByteHashModulo503)
{
    EXPECT_EQ(KMMapHash::indexOf("a"), 97u);
    EXPECT_EQ(KMMapHash::indexOf("ab"), 87u);
    EXPECT_EQ(KMMapHash::indexOf("abc"), 281u);
    EXPECT_EQ(KMMapHash::indexOf(""), 0u);
    // Bytes count as unsigned: 255 stays 255.
    EXPECT_EQ(KMMapHash::indexOf("\xff"), 255u);
    // The product wraps at 2^32.
    quint32 h = 0;
    const QByteArray longKey(40, 'z');
    for (char c : longKey)
        h = h * 31 + quint32(uchar(c));
    EXPECT_EQ(KMMapHash::indexOf(longKey), h % 503);
}

TEST_F(KMMapHashTest, FileLayoutIsTheSharedFormat)
{
    KMMapHash hash;
    ASSERT_TRUE(hash.create("layout", 1024)) << hash.errorString().toStdString();
    ASSERT_TRUE(hash.insert("a", "xyz"));
    const QByteArray f = fileBytes("layout");
    ASSERT_EQ(f.size(), 8 + 4040 + 1024);
    EXPECT_EQ(at<quint32>(f, 0), quint32(f.size()));
    EXPECT_EQ(at<quint32>(f, 4), quint32(4048 + kEntry + 8 + 8));
    EXPECT_EQ(at<qint32>(f, 8), 34508);
    EXPECT_EQ(at<qint32>(f, 12), 503);
    EXPECT_EQ(at<qint32>(f, 16), 1);
    for (int i = 0; i < 503; ++i)
        ASSERT_EQ(at<qint64>(f, 24 + 8 * i), i == 97 ? 4040 : -1) << "chain " << i;
    // The bucket, then the value block, then the key block.
    EXPECT_EQ(at<qint64>(f, 4048), -1);
    EXPECT_EQ(at<qint64>(f, 4048 + 8), -1);
    EXPECT_EQ(at<qint64>(f, 4048 + 16), 4040 + kEntry);
    EXPECT_EQ(at<qint32>(f, 4048 + 24), 3);
    EXPECT_EQ(at<qint64>(f, 4048 + 32), 4040 + kEntry + 8);
    EXPECT_EQ(at<qint32>(f, 4048 + 40), 1);
    EXPECT_EQ(f.mid(4048 + 48, 3), QByteArray("xyz"));
    EXPECT_EQ(f.mid(4048 + 56, 1), QByteArray("a"));
}

TEST_F(KMMapHashTest, ZeroEndedKeysAreTheKeysWithTheirZeroByte)
{
    KMMapHash hash;
    ASSERT_TRUE(hash.create("zero", 8192));
    // Written without the zero byte, found and laid out as the key with it.
    ASSERT_TRUE(hash.insertWithZero("ab", 2, "H", 1, "xyz", 3));
    QByteArray v;
    ASSERT_TRUE(hash.value(QByteArray("ab\0", 3), v));
    EXPECT_EQ(v, QByteArray("Hxyz"));
    EXPECT_EQ(at<qint64>(fileBytes("zero"), 24 + 8 * int(KMMapHash::indexOf(QByteArray("ab\0", 3)))), 4040);
    EXPECT_FALSE(hash.contains("ab"));
    // Written with the zero byte, found without it; a key that only shares
    // the bytes before the zero is another key.
    ASSERT_TRUE(hash.insert(QByteArray("cd\0", 3), "w"));
    ASSERT_TRUE(hash.insert(QByteArray("ef\0g", 4), "other"));
    ASSERT_TRUE(hash.insert("ef", "plain"));
    char* data = nullptr;
    int size = 0;
    ASSERT_TRUE(hash.valueWithZero("cd", 2, data, size));
    EXPECT_EQ(QByteArray(data, size), QByteArray("w"));
    EXPECT_FALSE(hash.valueWithZero("ef", 2, data, size));
    // Replacing through either form keeps one entry.
    ASSERT_TRUE(hash.insertWithZero("cd", 2, nullptr, 0, "w2", 2));
    ASSERT_TRUE(hash.value(QByteArray("cd\0", 3), v));
    EXPECT_EQ(v, QByteArray("w2"));
    EXPECT_EQ(hash.getEntriesCount(), 4u);
}

TEST_F(KMMapHashTest, TwoProcessesShareOneHash)
{
    KMMapHash parent;
    ASSERT_EQ(parent.createOrAttach("shared", 64 * 1024), KMMapAllocator::KMMapAllocator_RC_Created);
    ASSERT_TRUE(parent.insert("from-parent", "p"));
    int toChild[2];
    ASSERT_EQ(::pipe(toChild), 0);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child reports by its exit code only: 0 when everything held.
        KMMapHash child;
        if (child.createOrAttach("shared", 64 * 1024) != KMMapAllocator::KMMapAllocator_RC_Attached)
            ::_exit(10);
        QByteArray v;
        if (!child.value("from-parent", v) || v != "p")
            ::_exit(11);
        if (!child.insert("a", "A") || !child.insert("ab", "AB") || !child.atomicInsert("abc", "ABC"))
            ::_exit(12);
        if (!child.dumpKeyInfo("ab").startsWith(QStringLiteral("Key: ab Mapped to Hash IDX: 87\nADDR: ")))
            ::_exit(13);
        // Wait until the parent has changed the map, then read its change.
        char go;
        if (::read(toChild[0], &go, 1) != 1)
            ::_exit(14);
        if (!child.value("a", v) || v != "changed" || child.contains("from-parent"))
            ::_exit(15);
        ::_exit(0);
    }
    ::close(toChild[0]);
    // The child's inserts arrive while it waits on the pipe.
    TestWait::waitUntil([&] { return parent.contains("abc"); }, 5000, 10);
    QByteArray v;
    EXPECT_TRUE(parent.value("a", v));
    EXPECT_EQ(v, QByteArray("A"));
    EXPECT_TRUE(parent.value("ab", v));
    EXPECT_EQ(v, QByteArray("AB"));
    EXPECT_TRUE(parent.value("abc", v));
    EXPECT_EQ(v, QByteArray("ABC"));
    EXPECT_EQ(parent.getEntriesCount(), 4u);
    const QByteArray f = fileBytes("shared");
    EXPECT_NE(at<qint64>(f, 24 + 8 * 97), -1);
    EXPECT_NE(at<qint64>(f, 24 + 8 * 87), -1);
    EXPECT_NE(at<qint64>(f, 24 + 8 * 281), -1);

    EXPECT_TRUE(parent.insert("a", "changed"));
    EXPECT_TRUE(parent.remove("from-parent"));
    ASSERT_EQ(::write(toChild[1], "g", 1), 1);
    ::close(toChild[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(KMMapHashTest, ReplacingValuesUsesMemoryAsSpecified)
{
    KMMapHash hash;
    ASSERT_TRUE(hash.create("values", 4096));
    ASSERT_TRUE(hash.insert("key", "0123456789"));
    EXPECT_EQ(hash.memUsage(), kEntry + 16 + 8);
    EXPECT_EQ(hash.getEntriesCount(), 1u);

    // Equal or shorter: in place.
    EXPECT_TRUE(hash.insert("key", "abcdefghij"));
    EXPECT_TRUE(hash.insert("key", "xy"));
    EXPECT_EQ(hash.memUsage(), kEntry + 16 + 8);
    QByteArray v;
    ASSERT_TRUE(hash.value("key", v));
    EXPECT_EQ(v, QByteArray("xy"));
    // Longer than the current size (not the old block's): a new block.
    EXPECT_TRUE(hash.insert("key", "xyz"));
    EXPECT_EQ(hash.memUsage(), kEntry + 16 + 8 + 8);
    // Empty value for an existing key: in place, size 0.
    EXPECT_TRUE(hash.insert("key", QByteArray()));
    ASSERT_TRUE(hash.value("key", v));
    EXPECT_TRUE(v.isEmpty());
    char* data = nullptr;
    int size = -1;
    EXPECT_TRUE(hash.value("key", data, size));
    EXPECT_EQ(size, 0);

    // atomicInsert of an existing key: a whole new entry, same count.
    const long before = hash.memUsage();
    EXPECT_TRUE(hash.atomicInsert("key", "new value"));
    EXPECT_EQ(hash.memUsage(), before + kEntry + rounded(9) + rounded(3));
    EXPECT_EQ(hash.getEntriesCount(), 1u);
    ASSERT_TRUE(hash.value("key", v));
    EXPECT_EQ(v, QByteArray("new value"));

    // The pointer form reaches the bytes inside the mapping.
    ASSERT_TRUE(hash.value("key", data, size));
    ASSERT_EQ(size, 9);
    data[0] = 'N';
    ASSERT_TRUE(hash.value("key", v));
    EXPECT_EQ(v, QByteArray("New value"));

    QByteArray untouched("keep");
    EXPECT_FALSE(hash.value("missing", untouched));
    EXPECT_EQ(untouched, QByteArray("keep"));
}

TEST_F(KMMapHashTest, RefusesEmptyNewEntriesAndReportsAFullFile)
{
    KMMapHash hash;
    ASSERT_TRUE(hash.create("full", 0));
    EXPECT_EQ(QFileInfo(path("full")).size(), 4048);
    EXPECT_FALSE(hash.insert("k", "v"));
    EXPECT_EQ(hash.errorString(), QStringLiteral("KMMapHash::newEntry: can't allocate new entry: Out of memory"));
    EXPECT_EQ(hash.getAllocator().error(), 13459);

    KMMapHash roomy;
    ASSERT_TRUE(roomy.create("roomy", 4096));
    EXPECT_FALSE(roomy.insert("k", QByteArray()));
    EXPECT_EQ(roomy.errorString(), QStringLiteral("KMMapHash::newEntry: can't allocate new entry: Invalid allocation size"));
    EXPECT_FALSE(roomy.insert(QByteArray(), "v"));
    EXPECT_EQ(roomy.getAllocator().error(), 13461);
    EXPECT_FALSE(roomy.contains("k"));
    EXPECT_EQ(roomy.getEntriesCount(), 0u);
    EXPECT_GT(roomy.memUsage(), 0) << "blocks taken before the failure stay taken";

    // Room for exactly one small entry.
    KMMapHash tight;
    ASSERT_TRUE(tight.create("tight", kEntry + 16));
    ASSERT_TRUE(tight.insert("k", "v"));
    EXPECT_FALSE(tight.insert("k", "a longer value"));
    EXPECT_EQ(tight.errorString(), QStringLiteral("KMMapHash::insert: has is full: Out of memory"));
    QByteArray v;
    ASSERT_TRUE(tight.value("k", v));
    EXPECT_EQ(v, QByteArray("v"));
    EXPECT_TRUE(tight.clear());
    EXPECT_TRUE(tight.insert("k", "a value"));
}

TEST_F(KMMapHashTest, ChainsLinkAndUnlinkInEveryPosition)
{
    const QList<QByteArray> keys = collidingKeys(4);
    KMMapHash hash;
    ASSERT_TRUE(hash.create("chain", 8192));
    for (const QByteArray& k : keys)
        ASSERT_TRUE(hash.insert(k, "v" + k));
    const quint32 index = KMMapHash::indexOf(keys[0]);
    EXPECT_EQ(hash.dumpKeyInfo(keys[0]).count(QStringLiteral("ADDR: ")), 4);

    // Middle, then last, then first.
    EXPECT_TRUE(hash.remove(keys[1]));
    EXPECT_TRUE(hash.remove(keys[3]));
    EXPECT_FALSE(hash.remove(keys[3]));
    const QString listing = hash.dumpKeyInfo(keys[0]);
    EXPECT_TRUE(listing.contains(QStringLiteral("| Prev: -1 | Key: %1 | Next: ").arg(QString::fromLatin1(keys[0]))))
        << listing.toStdString();
    EXPECT_TRUE(listing.contains(QStringLiteral("| Key: %1 | Next: -1\n").arg(QString::fromLatin1(keys[2]))));
    EXPECT_TRUE(hash.remove(keys[0]));
    EXPECT_TRUE(hash.contains(keys[2]));
    EXPECT_TRUE(hash.dumpKeyInfo(keys[2]).contains(QStringLiteral("| Prev: -1 | Key: %1 | Next: -1\n").arg(QString::fromLatin1(keys[2]))));
    EXPECT_EQ(hash.getEntriesCount(), 1u);
    const long used = hash.memUsage();
    EXPECT_TRUE(hash.remove(keys[2]));
    EXPECT_EQ(hash.memUsage(), used) << "removal keeps the storage";
    EXPECT_EQ(at<qint64>(fileBytes("chain"), 24 + 8 * int(index)), -1);
    EXPECT_TRUE(hash.dumpHash().isEmpty());

    // atomicInsert replacing the first, a middle and the last bucket.
    for (const QByteArray& k : keys)
        ASSERT_TRUE(hash.insert(k, "old"));
    for (int i : {0, 2, 3})
        ASSERT_TRUE(hash.atomicInsert(keys[i], "new" + keys[i]));
    EXPECT_EQ(hash.getEntriesCount(), 4u);
    for (int i = 0; i < 4; ++i) {
        QByteArray v;
        ASSERT_TRUE(hash.value(keys[i], v));
        EXPECT_EQ(v, i == 1 ? QByteArray("old") : "new" + keys[i]);
    }
    EXPECT_EQ(hash.dumpKeyInfo(keys[0]).count(QStringLiteral("ADDR: ")), 4);
    EXPECT_EQ(hash.dumpKeyInfo(keys[0]).count(QStringLiteral("Prev: -1")), 1);
    EXPECT_EQ(hash.dumpKeyInfo(keys[0]).count(QStringLiteral("Next: -1")), 1);
    EXPECT_TRUE(hash.dumpHash().startsWith(QStringLiteral("\n[ HASH INDEX: %1]\nADDR: ").arg(index)));

    EXPECT_TRUE(hash.clear());
    EXPECT_EQ(hash.getEntriesCount(), 0u);
    EXPECT_EQ(hash.memUsage(), 0);
    EXPECT_FALSE(hash.contains(keys[0]));
}

// Keys of one length in one chain are told apart by their bytes, at every
// length about the word-sized comparisons: each reads its own value, and a
// key not stored is a miss however much of it matches a stored one.
TEST_F(KMMapHashTest, KeysOfOneLengthInOneChainAreToldApart)
{
    KMMapHash hash;
    // Small enough to keep the 503 chains that indexOf counts with.
    ASSERT_TRUE(hash.create("lengths", 65536));
    for (int length = 1; length <= 20; ++length) {
        const QByteArray first = QByteArray("k").append(QByteArray::number(0).rightJustified(length - 1, '0')).right(length);
        const quint32 index = KMMapHash::indexOf(first);
        QList<QByteArray> keys{first};
        for (int i = 1; keys.size() < 4 && i < 200000; ++i) {
            const QByteArray key = QByteArray("k").append(QByteArray::number(i).rightJustified(length - 1, '0')).right(length);
            if (key.size() == length && !keys.contains(key) && KMMapHash::indexOf(key) == index)
                keys.append(key);
        }
        if (keys.size() < 2)
            continue; // short keys have few spellings
        for (int i = 0; i + 1 < keys.size(); ++i)
            ASSERT_TRUE(hash.insert(keys[i], "v" + keys[i]));
        for (int i = 0; i < keys.size(); ++i) {
            QByteArray v;
            const bool stored = i + 1 < keys.size();
            EXPECT_EQ(hash.value(keys[i], v), stored) << keys[i].constData();
            if (stored) {
                EXPECT_EQ(v, "v" + keys[i]) << keys[i].constData();
            }
        }
    }
}

TEST_F(KMMapHashTest, DiagnosticsKeepKeysThatLookLikePlaceholders)
{
    KMMapHash hash;
    ASSERT_TRUE(hash.create("diag", 1024));
    ASSERT_TRUE(hash.insert("%1%2", "v"));
    EXPECT_TRUE(hash.dumpKeyInfo("%1%2").startsWith(QStringLiteral("Key: %1%2 Mapped to Hash IDX: ")));
    EXPECT_TRUE(hash.dumpHash().contains(QStringLiteral("| Key: %1%2 | Next: -1\n")));
}

TEST_F(KMMapHashTest, UnattachedHashRefusesWork)
{
    KMMapHash hash;
    QByteArray v;
    EXPECT_FALSE(hash.insert("k", "v"));
    EXPECT_EQ(hash.errorString(), QStringLiteral("Invalid hash table (_header==NULL)"));
    EXPECT_FALSE(hash.atomicInsert("k", "v"));
    EXPECT_FALSE(hash.value("k", v));
    EXPECT_FALSE(hash.remove("k"));
    EXPECT_FALSE(hash.contains("k"));
    EXPECT_FALSE(hash.clear());
    EXPECT_EQ(hash.getEntriesCount(), 0u);
    EXPECT_EQ(hash.memUsage(), 0);
    EXPECT_TRUE(hash.dumpHash().isEmpty());
    EXPECT_TRUE(hash.dumpKeyInfo("k").isEmpty());

    EXPECT_FALSE(hash.attach("missing"));
    EXPECT_EQ(hash.errorString(), QStringLiteral("No such file or directory"));
    KMMapHash first;
    ASSERT_TRUE(first.create("dup", 64));
    EXPECT_FALSE(hash.create("dup", 64));
    EXPECT_EQ(hash.errorString(), QStringLiteral("File exists"));
    qputenv("KOVO_TMPDIR", "/nonexistent-dir");
    EXPECT_EQ(hash.createOrAttach("x", 64), KMMapAllocator::KMMapAllocator_RC_Error);
    EXPECT_EQ(hash.errorString(),
              QStringLiteral("KMMapHash::createOrAttach(): could not create not attach shared memory. No such file or directory"));
}

TEST_F(KMMapHashTest, ALargeFileGetsMoreChainsAndKeepsThem)
{
    struct Case
    {
        size_t room;
        quint32 chains;
    };
    // 503 up to about 128 KiB of room, then about one prime chain per 256 bytes,
    // at most 131071, and fewer where the table would not fit 32 bits.
    const Case cases[] = {
        {0, 503},           {503 * 256 + 255, 503},    {128 * 1024, 509},        {1024 * 1024, 4093},
        {64 << 20, 131071}, {0xFFFFFFFFull - 1024 * 1024, 131063},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KMMapHash::chainsFor(c.room), c.chains) << c.room;

    const size_t room = 1024 * 1024;
    KMMapHash hash;
    ASSERT_TRUE(hash.create("large", room)) << hash.errorString().toStdString();
    ASSERT_EQ(hash.chainCount(), 4093u);
    ASSERT_TRUE(hash.insert("abc", "v"));
    QByteArray f = fileBytes("large");
    ASSERT_EQ(f.size(), int(8 + 16 + 8 * 4093 + room));
    EXPECT_EQ(at<qint32>(f, 12), 4093);
    const quint32 index = KMMapHash::indexOf("abc", 4093);
    EXPECT_EQ(at<qint64>(f, 24 + 8 * int(index)), 16 + 8 * 4093);
    EXPECT_EQ(hash.memUsage(), kEntry + 8 + 8);
    EXPECT_TRUE(hash.dumpKeyInfo("abc").startsWith(QStringLiteral("Key: abc Mapped to Hash IDX: %1\n").arg(index)));

    // Another attachment takes the count from the header; clear keeps it.
    KMMapHash other;
    ASSERT_EQ(other.createOrAttach("large", 64), KMMapAllocator::KMMapAllocator_RC_Attached);
    EXPECT_EQ(other.chainCount(), 4093u);
    QByteArray v;
    EXPECT_TRUE(other.value("abc", v));
    ASSERT_TRUE(other.clear());
    EXPECT_EQ(other.chainCount(), 4093u);
    EXPECT_EQ(at<qint32>(fileBytes("large"), 12), 4093);
    EXPECT_FALSE(hash.contains("abc"));
    ASSERT_TRUE(hash.insert("abc", "w"));
    EXPECT_TRUE(other.value("abc", v));
    EXPECT_EQ(v, QByteArray("w"));
}

TEST_F(KMMapHashTest, ALargeFileOfTheOldLayoutIsStillReadAndWritten)
{
    // A file as hashes made it before the chain count followed the size:
    // 1 MiB of room and 503 chains.
    const size_t room = 1024 * 1024;
    {
        KMMapAllocator allocator;
        ASSERT_TRUE(allocator.create("old", room + 4040));
        auto* header = static_cast<KMMapHashHeader*>(allocator.allocate(16));
        auto* backbone = static_cast<KMMapHashBackboneEntry*>(allocator.allocate(4024));
        ASSERT_TRUE(header && backbone);
        header->magic = 34508;
        header->backboneSize = 503;
        header->entriesCount = 0;
        header->stub = 0;
        for (int i = 0; i < 503; ++i)
            backbone[i].entry = -1;
    }
    KMMapHash writer;
    ASSERT_TRUE(writer.attach("old")) << writer.errorString().toStdString();
    EXPECT_EQ(writer.chainCount(), 503u);
    // Chain 97 of 503, its first bucket right after the 4040-byte table.
    ASSERT_TRUE(writer.insert("a", "A"));
    EXPECT_EQ(at<qint64>(fileBytes("old"), 24 + 8 * 97), 4040);
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(writer.insert("key" + QByteArray::number(i), "value" + QByteArray::number(i)));
    QByteArray v;
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(writer.value("key" + QByteArray::number(i), v)) << i;
        ASSERT_EQ(v, "value" + QByteArray::number(i));
    }
    ASSERT_TRUE(writer.clear());

    KMMapHash reader;
    ASSERT_TRUE(reader.attach("old"));
    EXPECT_EQ(reader.chainCount(), 503u);
    EXPECT_EQ(at<qint32>(fileBytes("old"), 12), 503);
    ASSERT_TRUE(writer.insert("ab", "AB"));
    EXPECT_TRUE(reader.value("ab", v));
    EXPECT_EQ(v, QByteArray("AB"));
    EXPECT_TRUE(reader.dumpKeyInfo("ab").startsWith(QStringLiteral("Key: ab Mapped to Hash IDX: 87\n")));
}

TEST_F(KMMapHashTest, TheWriteSequenceTellsATornRead)
{
    KMMapHash writer;
    ASSERT_TRUE(writer.create("sequence", 4096));
    KMMapHash reader;
    ASSERT_TRUE(reader.attach("sequence"));

    quint32 sequence = reader.readBegin();
    EXPECT_TRUE(reader.readValid(sequence));
    // Every kind of write moves it on, refused ones included.
    const std::function<bool()> writes[] = {
        [&] { return writer.insert("k", "v1"); },
        [&] { return writer.insert("k", "longer value"); },
        [&] { return writer.atomicInsert("k", "v3"); },
        [&] { return writer.remove("k"); },
        [&] { return writer.remove("k"); },
        [&] { return writer.clear(); },
        [&] {
            KMMapHash::WriteScope scope(writer);
            KMMapHash::WriteScope nested(writer);
            return true;
        },
    };
    for (const auto& write : writes) {
        sequence = reader.readBegin();
        write();
        EXPECT_EQ(reader.readBegin() % 2, 0u);
        EXPECT_FALSE(reader.readValid(sequence));
    }
    // Odd within a scope, nested or not.
    {
        KMMapHash::WriteScope scope(writer);
        ASSERT_TRUE(writer.insert("k", "v"));
        EXPECT_EQ(reader.readBegin() % 2, 1u);
        EXPECT_FALSE(reader.readValid(reader.readBegin()));
    }
    // A writer that died mid-write leaves the sequence odd: no read is
    // valid until the next write has ended.
    {
        QFile file(path("sequence"));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(20));
        const qint32 odd = 41;
        file.write(reinterpret_cast<const char*>(&odd), 4);
    }
    EXPECT_FALSE(reader.readValid(reader.readBegin()));
    ASSERT_TRUE(writer.insert("k", "w"));
    sequence = reader.readBegin();
    EXPECT_EQ(sequence, 44u);
    EXPECT_TRUE(reader.readValid(sequence));
}

TEST_F(KMMapHashTest, ConcurrentCreateOrAttachShareOneHash)
{
    // Several processes start at once; each either creates or attaches.
    const int children = 6;
    pid_t pids[children];
    for (int i = 0; i < children; ++i) {
        pids[i] = ::fork();
        if (pids[i] == 0) {
            KMMapHash hash;
            if (hash.createOrAttach("race", 64 * 1024) == KMMapAllocator::KMMapAllocator_RC_Error)
                ::_exit(1);
            ::_exit(0);
        }
    }
    for (int i = 0; i < children; ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i;
    }
    KMMapHash hash;
    ASSERT_TRUE(hash.attach("race"));
    EXPECT_EQ(hash.getEntriesCount(), 0u);
}

// A damaged or hostile file gives errors or misses, never a crash or a hang.
class KMMapHashDamageTest : public KMMapHashTest
{
protected:
    // A hash with one key, then patched at the given file offset.
    template <typename T>
    void patch(int fileOffset, T value)
    {
        QFile f(path("damaged"));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(fileOffset));
        f.write(reinterpret_cast<const char*>(&value), sizeof(T));
    }

    void makeHash()
    {
        QFile::remove(path("damaged"));
        KMMapHash h;
        ASSERT_TRUE(h.create("damaged", 1024));
        ASSERT_TRUE(h.insert("a", "value"));
    }

    // Every operation on the damaged file must return.
    void exercise(KMMapHash& h)
    {
        QByteArray v;
        h.contains("a");
        h.value("a", v);
        h.insert("a", "x");
        h.insert("a", "a much longer value");
        h.atomicInsert("a", "y");
        h.insert("b", "b");
        h.remove("a");
        h.dumpHash();
        h.dumpKeyInfo("a");
    }
};

TEST_F(KMMapHashDamageTest, HeaderChecksOnAttach)
{
    struct Case
    {
        const char* what;
        int fileOffset;
        qint32 value;
    };
    const Case cases[] = {
        {"magic", 8, 1234},
        {"chain count", 12, 100000},
        {"chain count too small", 12, 1},
        {"next free inside the table", 4, 104},
    };
    for (const Case& c : cases) {
        makeHash();
        patch(c.fileOffset, c.value);
        KMMapHash h;
        EXPECT_FALSE(h.attach("damaged")) << c.what;
        EXPECT_TRUE(h.errorString().contains(QStringLiteral("holds no valid hash table"))) << c.what;
        EXPECT_EQ(h.createOrAttach("damaged", 1024), KMMapAllocator::KMMapAllocator_RC_Error) << c.what;
        EXPECT_FALSE(h.insert("a", "b"));
    }
    // A file too small for the table at all.
    QFile::remove(path("damaged"));
    KMMapAllocator small;
    ASSERT_TRUE(small.create("damaged", 64));
    KMMapHash h;
    EXPECT_FALSE(h.attach("damaged"));
}

TEST_F(KMMapHashDamageTest, BadLinksAndLengthsInsideTheFile)
{
    const int bucket = 4048;
    const int chain = 24 + 8 * 97;
    struct Case
    {
        const char* what;
        int fileOffset;
        qint64 value;
        bool wide;
    };
    const Case cases[] = {
        {"chain beyond the file", chain, 1 << 30, true},
        {"chain into the middle of a block", chain, 4041, true},
        {"negative chain", chain, -7, true},
        {"self loop", bucket, 4040, true},
        {"next beyond the file", bucket, 999999, true},
        {"value beyond the file", bucket + 16, 999999, true},
        {"value size beyond the file", bucket + 24, 0x7FFFFFFF, false},
        {"negative value size", bucket + 24, -5, false},
        {"key beyond the file", bucket + 32, 999999, true},
        {"key size negative", bucket + 40, -1, false},
    };
    for (const Case& c : cases) {
        makeHash();
        if (c.wide)
            patch<qint64>(c.fileOffset, c.value);
        else
            patch<qint32>(c.fileOffset, qint32(c.value));
        KMMapHash h;
        ASSERT_TRUE(h.attach("damaged")) << c.what;
        QByteArray v;
        char* data = nullptr;
        int size = 0;
        if (c.fileOffset != bucket) {
            EXPECT_FALSE(h.value("a", v) && v.size() > 1024) << c.what;
            EXPECT_FALSE(h.value("a", data, size) && (size < 0 || size > 1024)) << c.what;
        }
        exercise(h);
    }
}

// Keys in the chain of "a" (index 97), other than "a".
QList<QByteArray> keysInChainOfA(int count)
{
    QList<QByteArray> keys;
    for (int i = 0; keys.size() < count; ++i) {
        const QByteArray key = "c" + QByteArray::number(i);
        if (KMMapHash::indexOf(key) == KMMapHash::indexOf("a"))
            keys.append(key);
    }
    return keys;
}

TEST_F(KMMapHashDamageTest, LinksIntoTheTableAreRefusedWithoutUsingUpTheFile)
{
    const int bucket = 4048;
    const int chain = 24 + 8 * 97;
    struct Case
    {
        const char* what;
        int fileOffset;
        qint64 value;
    };
    const Case cases[] = {
        {"chain into the hash header", chain, 0},
        {"chain into the chain table", chain, 16},
        {"next into the chain table", bucket, 800},
        {"next misaligned", bucket, 4044},
    };
    const QList<QByteArray> keys = keysInChainOfA(2);
    for (const Case& c : cases) {
        makeHash();
        patch<qint64>(c.fileOffset, c.value);
        // The write sequence (header bytes 12 to 15) moves with every write attempt.
        auto tableBytes = [this]() { return fileBytes("damaged").mid(8, 4040).replace(12, 4, QByteArray(4, '\0')); };
        const QByteArray table = tableBytes();
        KMMapHash h;
        ASSERT_TRUE(h.attach("damaged")) << c.what;
        const long used = h.memUsage();
        // Every refused insert used to take a new entry: none may.
        for (int i = 0; i < 50; ++i) {
            EXPECT_FALSE(h.insert(keys.at(0), "value")) << c.what;
            EXPECT_FALSE(h.atomicInsert(keys.at(1), "value")) << c.what;
        }
        EXPECT_EQ(h.memUsage(), used) << c.what;
        EXPECT_EQ(tableBytes(), table) << c.what << ": the table was written";
        QByteArray v;
        EXPECT_FALSE(h.value(keys.at(0), v)) << c.what;
    }
}

TEST_F(KMMapHashDamageTest, MisalignedNextFreeOffsetIsRefused)
{
    makeHash();
    const QByteArray bytes = fileBytes("damaged");
    const qint32 nextFree = at<qint32>(bytes, 4);
    ASSERT_EQ(nextFree % 8, 0);
    patch<qint32>(4, nextFree + 4);
    KMMapHash h;
    EXPECT_FALSE(h.attach("damaged"));

    // Damaged while attached: inserts fail instead of writing misaligned or
    // through a null bucket.
    patch<qint32>(4, nextFree);
    ASSERT_TRUE(h.attach("damaged"));
    patch<qint32>(4, nextFree + 4);
    EXPECT_FALSE(h.atomicInsert("b", "x"));
    EXPECT_FALSE(h.atomicInsert("a", "x"));
    EXPECT_FALSE(h.insert("b", "x"));
    EXPECT_EQ(at<qint32>(fileBytes("damaged"), 4), nextFree + 4);
}

TEST_F(KMMapHashDamageTest, AFileShortenedWhileAttachedIsAnErrorNotACrash)
{
    makeHash();
    KMMapHash h;
    ASSERT_TRUE(h.attach("damaged"));
    ASSERT_TRUE(QFile::resize(path("damaged"), 0));
    QByteArray v;
    EXPECT_FALSE(h.value("a", v));
    EXPECT_EQ(h.errorString(), QStringLiteral("Shared memory file is damaged"));
    EXPECT_FALSE(h.contains("a"));
    EXPECT_FALSE(h.insert("b", "x"));
    EXPECT_FALSE(h.atomicInsert("b", "x"));
    EXPECT_FALSE(h.remove("a"));
}

TEST_F(KMMapHashDamageTest, AttachRefusesFilesOtherUsersCouldChange)
{
    // Tests run as root; the changes below need it.
    struct Case
    {
        const char* what;
        std::function<int(const QByteArray&)> change;
        bool refused;
    };
    const Case cases[] = {
        {"another owner", [](const QByteArray& f) { return ::chown(f.constData(), 65534, uid_t(-1)); }, true},
        {"a group we are not in", [](const QByteArray& f) { return ::chown(f.constData(), uid_t(-1), 65534); }, true},
        {"writable by all", [](const QByteArray& f) { return ::chmod(f.constData(), 0666); }, true},
        {"readable by all", [](const QByteArray& f) { return ::chmod(f.constData(), 0664); }, true},
        {"set-group-id", [](const QByteArray& f) { return ::chmod(f.constData(), 02660); }, true},
        {"owner only", [](const QByteArray& f) { return ::chmod(f.constData(), 0600); }, false},
    };
    for (const Case& c : cases) {
        makeHash();
        ASSERT_EQ(c.change(QFile::encodeName(path("damaged"))), 0) << c.what << ": " << strerror(errno);
        KMMapHash h;
        EXPECT_EQ(h.attach("damaged"), !c.refused) << c.what;
        KMMapAllocator allocator;
        EXPECT_EQ(allocator.attachReadOnly("damaged"), !c.refused) << c.what;
        if (c.refused) {
            EXPECT_EQ(allocator.error(), int(KMMapAllocator::KMMapAllocator_UntrustedFile)) << c.what;
            EXPECT_EQ(h.createOrAttach("damaged", 1024), KMMapAllocator::KMMapAllocator_RC_Error) << c.what;
        }
    }
}

} // namespace
