/*
 * Exercises an allocator that hands out memory from a mapped file, so that several attachments,
 * also in other processes, share the same bytes. An 8-byte header holds the segment's size and the
 * offset of the next free byte; allocation only moves that offset forward, and clear() moves it
 * back. The tests go from layout and limits over creating and attaching to the files that must be
 * refused: damaged ones, symbolic links, and those of a foreign owner or group. Callers set the
 * expected group or daemon before they create or attach, because the check happens there.
 */
#include "KMMapAllocator.h"

#include "ForkedChild.h"
#include "KDaemonUsers.h"

#include "ShmTestDir.h"
#include "TestFiles.h"

#include <QtCore/QDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Adds hand-made segment files to the test directory, so that a test can choose header values,
// owner and group apart from what create() would produce.
class KMMapAllocatorTest : public ShmTestDir
{
protected:
    // Writes a file of the given size whose header holds the given fields.
    void writeSegment(const char* name, quint32 memSize, quint32 nextFree, int fileSize)
    {
        QByteArray bytes(fileSize, '\0');
        // A file below 8 bytes has no room for both fields and stays all zero, which the case of a
        // file shorter than a header relies on.
        if (fileSize >= 8) {
            std::memcpy(bytes.data(), &memSize, 4);
            std::memcpy(bytes.data() + 4, &nextFree, 4);
        }
        TestFiles::write(path(name), bytes);
        // The mode the allocator gives its files: others may not change them.
        QFile::setPermissions(path(name), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                              | QFileDevice::WriteGroup);
    }
};

TEST_F(KMMapAllocatorTest, FileNameFollowsTmpDirAndInstallationUid)
{
    // The uid is appended only while INSTALLATION_UID is set. The directory comes from
    // KOVO_TMPDIR, with /tmp as fallback; TMPDIR has no say.
    qunsetenv("KOVO_TMPDIR");
    qputenv("INSTALLATION_UID", "7");
    EXPECT_EQ(KMMapAllocator::pathForName("abc"), QByteArray("/tmp/kshm_abc_7"));
    qunsetenv("INSTALLATION_UID");
    EXPECT_EQ(KMMapAllocator::pathForName("abc"), QByteArray("/tmp/kshm_abc"));
    qputenv("KOVO_TMPDIR", "/var/x");
    qputenv("TMPDIR", "/ignored");
    EXPECT_EQ(KMMapAllocator::pathForName("abc"), QByteArray("/var/x/kshm_abc"));
}

TEST_F(KMMapAllocatorTest, CreateLaysOutHeaderAndBumpAllocates)
{
    KMMapAllocator a;
    ASSERT_TRUE(a.create("seg", 100)) << a.errorString().toStdString();
    EXPECT_TRUE(a.isOk());
    // 100 usable bytes plus the 8 of the header. memSize() counts the header and memUsage() does
    // not, so a new segment has 108 and 0.
    EXPECT_EQ(QFileInfo(path("seg")).size(), 108);
    EXPECT_EQ(a.memSize(), 108);
    EXPECT_EQ(a.memUsage(), 0);
    // The header lies directly before the base address. Its offsets count from the start of the
    // file, so the first free byte is at 8.
    EXPECT_EQ(static_cast<KMMapHeader*>(static_cast<void*>(static_cast<char*>(a.baseAddress()) - 8))->nextFreeOffset, 8u);

    // Sizes are rounded up to multiples of 8: 100 becomes 104, and 8 + 104 = 112 exceeds 108. The
    // failed call must not move the next free offset.
    EXPECT_EQ(a.allocate(100), nullptr);
    EXPECT_EQ(a.error(), 13459);
    EXPECT_EQ(a.errorString(), QStringLiteral("Out of memory"));
    EXPECT_EQ(a.memUsage(), 0);

    void* first = a.allocate(1);
    EXPECT_EQ(first, a.baseAddress());
    EXPECT_EQ(a.memUsage(), 8);
    // The first byte took 8, so the next free offset is 16, and 16 + 88 = 104 still fits. The
    // offset 8 below counts from the base address, not from the file's start.
    void* second = a.allocate(88);
    EXPECT_EQ(a.ptrToOffset(second), 8);
    EXPECT_EQ(a.memUsage(), 96);
    EXPECT_EQ(reinterpret_cast<quintptr>(second) % 8, 0u);

    EXPECT_EQ(a.allocate(0), nullptr);
    EXPECT_EQ(a.error(), 13461);
    EXPECT_EQ(a.errorString(), QStringLiteral("Invalid allocation size"));

    a.clear();
    EXPECT_EQ(a.memUsage(), 0);
    // After clear() the same addresses are given out again, so pointers from before it must no
    // longer be used.
    EXPECT_EQ(a.allocate(96), a.baseAddress());
}

TEST_F(KMMapAllocatorTest, OffsetsAndPointersStayInsideTheUsableArea)
{
    KMMapAllocator a;
    ASSERT_TRUE(a.create("seg", 100));
    char* base = static_cast<char*>(a.baseAddress());
    // 108 - 8 = 100 is the first offset past the usable area, and 99 the last inside it.
    EXPECT_EQ(a.offsetToPtr(a.memSize() - 8), nullptr);
    EXPECT_EQ(a.offsetToPtr(a.memSize() - 9), base + 99);
    EXPECT_EQ(a.offsetToPtr(-1), nullptr);
    // With a length the whole range must fit: 96 + 4 ends exactly at 100, 96 + 5 one byte beyond.
    EXPECT_EQ(a.offsetToPtr(96, 4), base + 96);
    EXPECT_EQ(a.offsetToPtr(96, 5), nullptr);
    EXPECT_EQ(a.ptrToOffset(base), 0);
    // Outside pointers give -1 because 0 is a valid offset, that of the base address.
    EXPECT_EQ(a.ptrToOffset(base - 1), -1);
    EXPECT_EQ(a.ptrToOffset(base + 100), -1);
    EXPECT_EQ(a.ptrToOffset(nullptr), -1);
}

TEST_F(KMMapAllocatorTest, UnattachedAllocatorAnswersEmpty)
{
    KMMapAllocator a;
    EXPECT_FALSE(a.isOk());
    EXPECT_EQ(a.memSize(), 0);
    EXPECT_EQ(a.memUsage(), 0);
    EXPECT_EQ(a.baseAddress(), nullptr);
    EXPECT_EQ(a.allocate(8), nullptr);
    EXPECT_EQ(a.error(), 13460);
    EXPECT_EQ(a.errorString(), QStringLiteral("KMMap is not initialized"));

    ASSERT_TRUE(a.create("seg", 16));
    // Closing brings the allocator back to the unattached state, and only the mapping goes away.
    a.close();
    EXPECT_EQ(a.memSize(), 0);
    EXPECT_EQ(a.offsetToPtr(0), nullptr);
    EXPECT_TRUE(QFile::exists(path("seg"))) << "the file outlives the attachment";
}

TEST_F(KMMapAllocatorTest, CreateOnExistingFailsAndCreateOrAttachKeepsContents)
{
    KMMapAllocator a;
    ASSERT_TRUE(a.create("seg", 32));
    // Seven letters and the closing NUL fill the 8 bytes, so the text can be compared as a C
    // string through the second attachment.
    std::memcpy(a.allocate(8), "payload", 8);

    KMMapAllocator b;
    EXPECT_FALSE(b.create("seg", 32));
    // System errors are passed on as their errno value, next to the allocator's own numbers such
    // as 13459.
    EXPECT_EQ(b.error(), EEXIST);
    EXPECT_EQ(b.errorString(), QStringLiteral("File exists"));

    // An existing segment keeps its size: 32 + 8 = 40, whatever size the caller asks for.
    EXPECT_EQ(b.createOrAttach("seg", 64), KMMapAllocator::KMMapAllocator_RC_Attached);
    EXPECT_EQ(b.memSize(), 40);
    EXPECT_EQ(b.memUsage(), 8);
    EXPECT_STREQ(static_cast<char*>(b.baseAddress()), "payload");

    KMMapAllocator c;
    EXPECT_EQ(c.createOrAttach("fresh", 10), KMMapAllocator::KMMapAllocator_RC_Created);
    // 10 requested, 8 for the header and 8 extra make 26.
    EXPECT_EQ(c.memSize(), 26) << "createOrAttach adds another 8 bytes of room";

    KMMapAllocator d;
    EXPECT_FALSE(d.attach("missing"));
    EXPECT_EQ(d.errorString(), QStringLiteral("No such file or directory"));
    EXPECT_EQ(d.createOrAttach("../no/such/dir", 8), KMMapAllocator::KMMapAllocator_RC_Error);
}

TEST_F(KMMapAllocatorTest, ReadOnlyAttachmentSeesWrites)
{
    KMMapAllocator writer;
    ASSERT_TRUE(writer.create("stamp", 8));
    qint64* stamp = static_cast<qint64*>(writer.allocate(8));
    *stamp = 1234567890123;
    KMMapAllocator reader;
    ASSERT_TRUE(reader.attachReadOnly("stamp"));
    EXPECT_EQ(*static_cast<qint64*>(reader.baseAddress()), 1234567890123);
    *stamp = 42;
    // The reader sees the new value without attaching again, as both mappings show the same file.
    EXPECT_EQ(*static_cast<qint64*>(reader.baseAddress()), 42);
    EXPECT_EQ(reader.memUsage(), 8);
}

TEST_F(KMMapAllocatorTest, FileIsCreatedGroupPrivateWhateverTheUmask)
{
    // A umask of 0 takes no permission away and 077 strips the group's. Both files must still end
    // at 0660, so the mode cannot depend on the umask of the creating process.
    const mode_t old = ::umask(0);
    KMMapAllocator a;
    ASSERT_TRUE(a.create("open", 8));
    ::umask(077);
    KMMapAllocator b;
    ASSERT_TRUE(b.create("strict", 8));
    ::umask(old);
    for (const char* name : {"open", "strict"}) {
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(path(name)).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
    }
}

TEST_F(KMMapAllocatorTest, ASharedGroupIsGivenToNewFilesAndTrustedOnAttach)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file another group needs root";
    const gid_t webServer = 5678; // none of the process's own groups
    const auto groupOf = [this](const char* name) {
        struct stat st;
        // Should stat() fail, the group reads as 0 instead of a random value, and the comparison
        // with 5678 fails.
        std::memset(&st, 0, sizeof st);
        ::stat(QFile::encodeName(path(name)).constData(), &st);
        return st.st_gid;
    };

    KMMapAllocator creator;
    // Set before create(), since the new file receives its group there.
    creator.setSharedGroup(webServer);
    ASSERT_TRUE(creator.create("uptime", 8));
    EXPECT_EQ(groupOf("uptime"), webServer);

    // A reader that expects that group trusts the file; one that does not refuses it.
    KMMapAllocator reader;
    reader.setSharedGroup(webServer);
    EXPECT_TRUE(reader.attachReadOnly("uptime"));
    KMMapAllocator stranger;
    EXPECT_FALSE(stranger.attach("uptime"));
    EXPECT_EQ(stranger.error(), KMMapAllocator::KMMapAllocator_UntrustedFile);

    // A file of ours left with the process's own group gets the shared group on attaching.
    KMMapAllocator old;
    ASSERT_TRUE(old.create("older", 8));
    ASSERT_EQ(groupOf("older"), ::getegid());
    KMMapAllocator upgraded;
    upgraded.setSharedGroup(webServer);
    // Attaching does more than check here: it also hands the file over to the shared group.
    EXPECT_TRUE(upgraded.attach("older"));
    EXPECT_EQ(groupOf("older"), webServer);
}

TEST_F(KMMapAllocatorTest, SymbolicLinksAreNotFollowed)
{
    KMMapAllocator target;
    ASSERT_TRUE(target.create("real", 8));
    ASSERT_TRUE(QFile::link(path("real"), path("link")));
    KMMapAllocator a;
    EXPECT_FALSE(a.attach("link"));
    // The link is refused as a link, with ELOOP, although its target is a good segment.
    EXPECT_EQ(a.error(), ELOOP);
    EXPECT_FALSE(a.attachReadOnly("link"));
    EXPECT_FALSE(a.create("link", 8));
    // A dangling link is not a way to create a file elsewhere either.
    ASSERT_TRUE(QFile::link(_dir.filePath(QStringLiteral("elsewhere")), path("dangling")));
    EXPECT_FALSE(a.create("dangling", 8));
    EXPECT_FALSE(QFile::exists(_dir.filePath(QStringLiteral("elsewhere"))));
}

TEST_F(KMMapAllocatorTest, DamagedHeaderIsRefusedOnAttach)
{
    struct Case
    {
        const char* what;
        quint32 memSize;
        quint32 nextFree;
        int fileSize;
    };
    // Each row breaks one rule: the file holds a full header, memSize lies between the header and
    // the file's size, and next free is a multiple of 8 from 8 to memSize. 20 is in range but not
    // aligned; 0xFFFFFFF0 is so large that adding 16 in 32 bits would wrap to 0.
    const Case cases[] = {
        {"file shorter than a header", 0, 0, 4},
        {"header of a file being created", 0, 0, 64},
        {"memSize beyond the file", 4096, 8, 64},
        {"memSize below the header", 4, 8, 64},
        {"next free before the usable area", 64, 0, 64},
        {"next free beyond memSize", 64, 72, 64},
        {"next free far out", 64, 0xFFFFFFF0u, 64},
        {"next free not 8-byte aligned", 64, 20, 64},
    };
    for (const Case& c : cases) {
        writeSegment("bad", c.memSize, c.nextFree, c.fileSize);
        KMMapAllocator a;
        EXPECT_FALSE(a.attach("bad")) << c.what;
        EXPECT_EQ(a.error(), 13463) << c.what;
        EXPECT_FALSE(a.isOk());
        // A refused attach leaves the allocator unattached, so nothing can be allocated from the
        // damaged file.
        EXPECT_EQ(a.allocate(8), nullptr);
        EXPECT_FALSE(a.attachReadOnly("bad")) << c.what;
        // createOrAttach() reports the damage instead of starting a new segment over the file.
        EXPECT_EQ(a.createOrAttach("bad", 8), KMMapAllocator::KMMapAllocator_RC_Error) << c.what;
        QFile::remove(path("bad"));
    }
    // Next free equal to memSize is the upper limit and legal: the segment is simply full, so
    // attaching works and allocating reports out of memory.
    writeSegment("good", 64, 64, 64);
    KMMapAllocator a;
    EXPECT_TRUE(a.attach("good"));
    EXPECT_EQ(a.allocate(8), nullptr);
    EXPECT_EQ(a.error(), 13459);
}

TEST_F(KMMapAllocatorTest, AttachWaitsBrieflyForAFileBeingCreated)
{
    // The creator has made the file but not yet written its header.
    writeSegment("young", 0, 0, 64);
    // The header appears 20 ms late, while attach() is expected to be still waiting. Opening for
    // reading and writing does not truncate, so the file keeps the 64 bytes its header promises.
    QThread* creator = QThread::create([this]() {
        QThread::msleep(20);
        QFile f(path("young"));
        f.open(QIODevice::ReadWrite);
        const quint32 header[2] = {64, 8};
        f.write(reinterpret_cast<const char*>(header), sizeof header);
    });
    creator->start();
    KMMapAllocator a;
    EXPECT_TRUE(a.attach("young")) << a.errorString().toStdString();
    EXPECT_EQ(a.memSize(), 64);
    // The thread must have ended before it is deleted, because Qt aborts on destroying a running
    // QThread.
    creator->wait();
    delete creator;
}

TEST_F(KMMapAllocatorTest, HeaderDamagedAfterAttachCannotLeadOutsideTheMapping)
{
    KMMapAllocator a;
    ASSERT_TRUE(a.create("seg", 64));
    KMMapAllocator other;
    ASSERT_TRUE(other.attach("seg"));
    KMMapHeader* header = static_cast<KMMapHeader*>(static_cast<void*>(static_cast<char*>(other.baseAddress()) - 8));
    // The second mapping changes the header under the first. The size taken when attaching must
    // still rule: 8 + 64 = 72 fits exactly, and the next 8 bytes are refused although the header
    // now claims far more.
    header->memSize = 0x7FFFFFFF;
    EXPECT_EQ(a.offsetToPtr(4096), nullptr);
    EXPECT_NE(a.allocate(64), nullptr);
    EXPECT_EQ(a.allocate(8), nullptr);
    // The next free offset has to be read from the shared header, so it is checked on each
    // allocation and reported as damage.
    header->nextFreeOffset = 0xFFFFFFF0u;
    EXPECT_EQ(a.allocate(8), nullptr);
    EXPECT_EQ(a.error(), 13463);
    EXPECT_EQ(a.errorString(), QStringLiteral("Shared memory file is damaged"));
}

} // namespace

// A worker of the web server's user maps the event daemon's segment when its
// owner is of the event daemon's set (an installation's owner other than
// root, say), and only where it asks for that daemon's: a segment of a user
// outside the set, or of the group others than the installation's, stays
// refused.
TEST_F(KMMapAllocatorTest, ADaemonsSegmentIsTrustedWhenItsOwnerIsOfThatDaemonsSet)
{
    const passwd* web = ::getpwnam("www-data");
    if (::geteuid() != 0 || !web)
        GTEST_SKIP() << "needs root and the web server's user www-data";
    const uid_t owner = 65534;
    // QTemporaryDir creates its directory for its owner only; without this the worker could not
    // reach the files after giving up root, and refusals would prove nothing.
    ASSERT_EQ(::chmod(QFile::encodeName(_dir.path()).constData(), 0755), 0);
    QTemporaryDir installation;
    ASSERT_TRUE(installation.isValid());
    const QString etc = installation.filePath(QStringLiteral("etc"));
    ASSERT_TRUE(QDir().mkpath(etc));
    ASSERT_EQ(::chmod(QFile::encodeName(installation.path()).constData(), 0755), 0);
    // The owner of etc is what makes uid 65534 one of the event daemon's users once take() has
    // read it.
    ASSERT_EQ(::chown(QFile::encodeName(etc).constData(), owner, owner), 0);
    const struct
    {
        const char* name;
        uid_t uid;
        gid_t gid;
    } segments[] = {{"owners", owner, web->pw_gid}, {"strangers", 4321, web->pw_gid}, {"othergroup", owner, 4321}};
    for (const auto& segment : segments) {
        // Size 16 and next free 8 form a sound header, so a refusal can only come from owner or
        // group.
        writeSegment(segment.name, 16, 8, 16);
        ASSERT_EQ(::chown(QFile::encodeName(path(segment.name)).constData(), segment.uid, segment.gid), 0);
    }
    // Giving up root cannot be undone, so it happens in a child, which reports through its exit
    // status.
    const pid_t worker = ForkedChild::start([&]() {
        // Groups go first and the user last, since after setuid() the process may no longer change
        // its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(web->pw_gid) != 0 || ::setuid(web->pw_uid) != 0)
            return 99;
        if (!KDaemonUsers::take(etc).isEmpty())
            return 98;
        // Two bits for each segment, the lower for the plain allocator and the upper for the one
        // trusting the event daemon. Segment 0 opened only by the latter gives 2; segment 1 would
        // add 8 that way. Six bits reach at most 63, clear of the failure codes 98 and 99.
        int found = 0;
        for (int i = 0; i < 3; ++i) {
            KMMapAllocator plain;
            KMMapAllocator eventd;
            eventd.trustDaemon(KDaemonPeer::Eventd);
            found |= (plain.attachReadOnly(segments[i].name) ? 1 : 0) << (2 * i);
            found |= (eventd.attachReadOnly(segments[i].name) ? 2 : 0) << (2 * i);
        }
        return found;
    });
    // Only the owner's segment, and only as the event daemon's.
    EXPECT_EQ(ForkedChild::wait(worker, 60000), 2);
}
