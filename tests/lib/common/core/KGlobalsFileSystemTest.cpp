// File-system helpers: removing trees, placing links, listing, measuring, and
// the small conversions.
#include "KDirInfo.h"
#include "KException.h"
#include "KGlobals.h"
#include "ForkedChild.h"
#include "TestFiles.h"
#include "TestLogCapture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
// Callers pass paths such as "tree/a/b/c.txt" without making the directories first; they rely on
// this call to create them.
void writeFile(const QString& path, const QByteArray& content = "x")
{
    TestFiles::write(path, content);
}

// Takes a copy, so the caller's list keeps its order.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Runs a block with the process's working directory moved to `dir`.
class CurrentDir
{
public:
    // The old directory is saved before the change. The setting belongs to the whole process, so
    // an object of this class should live only as long as the relative paths are needed.
    explicit CurrentDir(const QString& dir) : _saved(QDir::currentPath()) { QDir::setCurrent(dir); }
    // Tests declare this object after their QTemporaryDir, so the process leaves that directory
    // before it is deleted.
    ~CurrentDir() { QDir::setCurrent(_saved); }

private:
    QString _saved;
};
} // namespace

// --- removeDir ----------------------------------------------------------------------

TEST(KGlobalsRemoveDir, MissingPathNeedsNothing)
{
    TestLogCapture log;
    QTemporaryDir tmp;
    const QString missing = tmp.filePath(QStringLiteral("missing"));
    // A missing path counts as success, and the log check below shows that no command was started
    // for it.
    EXPECT_TRUE(KGlobals::removeDir(missing, log.id()));
    EXPECT_EQ(log.linesWith(QStringLiteral("doesn't exists - no need to remove")).size(), 1);
    EXPECT_TRUE(log.linesWith(QStringLiteral("Executing:")).isEmpty());
}

TEST(KGlobalsRemoveDir, RemovesTreesAndDanglingLinks)
{
    QTemporaryDir tmp;
    const QString tree = tmp.filePath(QStringLiteral("tree"));
    writeFile(tree + QStringLiteral("/a/b/c.txt"));
    EXPECT_TRUE(KGlobals::removeDir(tree, KDebug::DEVNULL));
    EXPECT_FALSE(QFileInfo::exists(tree));

    // QFileInfo::exists() follows links and is false for a dangling one. A check based on it alone
    // would take the link for missing and leave it behind, which is why the result is checked with
    // isSymLink().
    const QString dangling = tmp.filePath(QStringLiteral("dangling"));
    ASSERT_TRUE(QFile::link(tmp.filePath(QStringLiteral("nowhere")), dangling));
    EXPECT_TRUE(KGlobals::removeDir(dangling, KDebug::DEVNULL));
    EXPECT_FALSE(QFileInfo(dangling).isSymLink());
}

TEST(KGlobalsRemoveDir, OddCharactersAndLeadingDashRemoveExactlyThatPath)
{
    QTemporaryDir tmp;
    // These names are also pieces of the odd name below: if a shell split that name into words,
    // one of these would be removed.
    const QStringList siblings = {QStringLiteral("keep"), QStringLiteral("a"), QStringLiteral("b")};
    for (const QString& s : siblings)
        writeFile(tmp.filePath(s + QStringLiteral("/f")));
    // Holds a blank, a semicolon, both kinds of quotes and a star, each of which a shell would
    // treat specially.
    const QString odd = tmp.filePath(QStringLiteral("a b; rm -rf keep 'q\" *"));
    writeFile(odd + QStringLiteral("/f"));
    EXPECT_TRUE(KGlobals::removeDir(odd, KDebug::DEVNULL));
    EXPECT_FALSE(QFileInfo::exists(odd));

    // A relative path that starts with "-" is a path, not options for rm.
    writeFile(tmp.filePath(QStringLiteral("-rf/f")));
    {
        // Only a relative path can begin with a dash, so the working directory has to be the
        // parent of "-rf".
        CurrentDir cd(tmp.path());
        EXPECT_TRUE(KGlobals::removeDir(QStringLiteral("-rf"), KDebug::DEVNULL));
    }
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath(QStringLiteral("-rf"))));
    // Checked after both removals, so it covers the odd name as well as the dashed one.
    for (const QString& s : siblings)
        EXPECT_TRUE(QFileInfo::exists(tmp.filePath(s + QStringLiteral("/f")))) << s.toStdString();
}

TEST(KGlobalsRemoveDir, UnremovableDirectoryIsTriedTenTimesThenReported)
{
    TestLogCapture log;
    // QTemporaryDir gives access to its owner only. Mode 0755 lets the unprivileged child below
    // reach the tree inside.
    QTemporaryDir tmp;
    ::chmod(QFile::encodeName(tmp.path()).constData(), 0755);
    const QString parent = tmp.filePath(QStringLiteral("parent"));
    const QString victim = parent + QStringLiteral("/victim");
    // Deleting a directory entry needs write permission on the directory that holds it, so mode
    // 0555 on the parent protects victim. The mode goes back to 0755 after the attempt so that the
    // temporary directory can be deleted.
    writeFile(victim + QStringLiteral("/f"));
    ::chmod(QFile::encodeName(parent).constData(), 0555);

    // Starts as true, so the check for false passes only if one of the branches has stored a real
    // result.
    bool removed = true;
    if (::geteuid() == 0) {
        // Permissions do not stop root: try as an unprivileged user instead.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The group has to change first, because after setuid() the process may no longer
            // change it. The child leaves through _exit(), which runs no destructors, so it does
            // not delete the parent's temporary directory.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
            ::_exit(KGlobals::removeDir(victim, log.id()) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        // Code 2 is kept for a failed user switch. Without it such a failure would look like the
        // expected failure to remove.
        ASSERT_NE(WEXITSTATUS(status), 2) << "cannot switch to an unprivileged user";
        removed = WEXITSTATUS(status) == 0;
    } else {
        removed = KGlobals::removeDir(victim, log.id());
    }
    ::chmod(QFile::encodeName(parent).constData(), 0755);

    EXPECT_FALSE(removed);
    // Only the directory itself is checked. Its file may be gone when the owner ran the removal,
    // since victim stays writable.
    EXPECT_TRUE(QFileInfo(victim).isDir());
    // Ten commands but a single report of each error: the attempts repeat, and the failure is
    // logged once. As root the child writes these lines, through the log id it inherited.
    EXPECT_EQ(log.linesWith(QStringLiteral("Executing: rm -r -f -- ") + victim).size(), 10);
    EXPECT_EQ(log.linesWith(QStringLiteral("ERROR] Failed executing rm -r -f -- %1. Code ").arg(victim)).size(), 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("ERROR] Could not remove directory %1. ").arg(victim)).size(), 1);
}

// --- createSymlink ------------------------------------------------------------------

TEST(KGlobalsCreateSymlink, ReplacesDirectoriesAndLinksWithoutNesting)
{
    QTemporaryDir tmp;
    const QString one = tmp.filePath(QStringLiteral("one"));
    const QString two = tmp.filePath(QStringLiteral("two"));
    QDir().mkpath(one);
    QDir().mkpath(two);
    const QString link = tmp.filePath(QStringLiteral("link"));
    // Makes link a real directory with content, so the first call has to replace a directory and
    // the second one a link.
    writeFile(link + QStringLiteral("/old.txt"));

    KGlobals::createSymlink(one, link, KDebug::DEVNULL);
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), one);

    // With the slash the path means the directory behind the link. Passed on unchanged, it would
    // make ln put the new link inside "one".
    KGlobals::createSymlink(two, link + QLatin1Char('/'), KDebug::DEVNULL);
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), two);
    EXPECT_FALSE(QFileInfo::exists(one + QStringLiteral("/two"))) << "the new link went inside the old target";
    // Replacing a link must not touch the directory that it pointed to.
    EXPECT_TRUE(QDir(one).exists());
}

TEST(KGlobalsCreateSymlink, PathsStartingWithADashAreNotOptions)
{
    QTemporaryDir tmp;
    QDir().mkpath(tmp.filePath(QStringLiteral("-target")));
    CurrentDir cd(tmp.path());
    KGlobals::createSymlink(QStringLiteral("-target"), QStringLiteral("-link"), KDebug::DEVNULL);
    const QFileInfo link(tmp.filePath(QStringLiteral("-link")));
    EXPECT_TRUE(link.isSymLink());
    // symLinkTarget() gives an absolute path, even though the link was made with the relative name
    // "-target".
    EXPECT_EQ(link.symLinkTarget(), tmp.filePath(QStringLiteral("-target")));
}

TEST(KGlobalsCreateSymlink, AnEmptyNameNeverReplacesTheCurrentDirectory)
{
    QTemporaryDir tmp;
    const QString kept = tmp.filePath(QStringLiteral("kept.txt"));
    writeFile(kept);
    // The temporary directory becomes the current one, so if an empty name were taken for ".", the
    // damage would hit this tree and kept.txt would show it.
    CurrentDir cd(tmp.path());
    for (const QString& name : {QString(), QStringLiteral(" ")})
        EXPECT_THROW(KGlobals::createSymlink(QStringLiteral("/target"), name, KDebug::DEVNULL), KException);
    EXPECT_TRUE(QFileInfo(tmp.path()).isDir());
    EXPECT_FALSE(QFileInfo(tmp.path()).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(kept));
}

TEST(KGlobalsCreateSymlink, FailedLinkThrowsWithThePathAsGiven)
{
    TestLogCapture log;
    QTemporaryDir tmp;
    // The parent directories do not exist, so ln itself fails. The trailing slash has to reappear
    // in the message, which quotes the path as the caller gave it.
    const QString link = tmp.filePath(QStringLiteral("no/such/dir/link/"));
    try {
        KGlobals::createSymlink(QStringLiteral("/target"), link, log.id());
        // Reached only when createSymlink() returns normally.
        FAIL() << "no exception";
    } catch (const KException& e) {
        const QString text = QString::fromLatin1(e.what());
        EXPECT_TRUE(text.startsWith(QStringLiteral("Cannot create directory link %1->/target. ").arg(link))) << e.what();
        EXPECT_TRUE(text.contains(QStringLiteral("No such file or directory"))) << "ln's own error text";
    }
    EXPECT_EQ(log.linesWith(QStringLiteral("Creating symbolic link: %1 -> /target").arg(link)).size(), 1);
    // Nothing exists at this path, and that too is logged as not being a symlink.
    EXPECT_EQ(log.linesWith(QStringLiteral("does not appear to be a symlink..")).size(), 1);
}

// --- glob ---------------------------------------------------------------------------

class KGlobalsGlob : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Two of these are never expected in a result: the hidden file, and the visible file
        // inside a hidden directory.
        for (const char* f : {"a.ini", "b.txt", "c.ini.bak", ".hidden.ini", "sub/d.ini", "sub/e.txt", ".hid/f.ini"})
            writeFile(path(QString::fromLatin1(f)));
        QDir().mkpath(path(QStringLiteral("empty")));
        QFile::link(path(QStringLiteral("a.ini")), path(QStringLiteral("alink.ini")));
        // Its target does not exist. The name matches "*.ini", yet it is missing from the expected
        // lists because a dangling link does not count as a file.
        QFile::link(path(QStringLiteral("nowhere")), path(QStringLiteral("broken.ini")));
        QFile::link(path(QStringLiteral("sub")), path(QStringLiteral("sublink")));
    }
    // Only joins the strings, so it also serves for names that do not exist.
    QString path(const QString& rel) const { return _dir.path() + QLatin1Char('/') + rel; }

    QTemporaryDir _dir;
};

TEST_F(KGlobalsGlob, ListFormFiltersFilesAndListsEveryDirectory)
{
    // Each case is one call on the same tree. The wildcard is searched for within the name and
    // need not reach its end, so "*.ini" also finds c.ini.bak. Without the recursive flag only the
    // top level is listed, so d.ini does not appear there.
    struct Case
    {
        const char* name;
        size_t flags;
        QString pattern;
        QStringList expected;
    } cases[] = {
        {"wildcard search by name", KGlobals::kGlobFiles | KGlobals::kGlobWildCard, QStringLiteral("*.ini"),
         {QStringLiteral("a.ini"), QStringLiteral("alink.ini"), QStringLiteral("c.ini.bak")}},
        {"regular expression", KGlobals::kGlobFiles, QStringLiteral("^[ab]\\."),
         {QStringLiteral("a.ini"), QStringLiteral("b.txt")}},
        {"directories ignore the pattern", KGlobals::kGlobDirs, QStringLiteral("nomatch"),
         {QStringLiteral("empty"), QStringLiteral("sub"), QStringLiteral("sublink")}},
        {"recursive names", KGlobals::kGlobFiles | KGlobals::kGlobRecursive | KGlobals::kGlobWildCard,
         QStringLiteral("*.txt"), {QStringLiteral("b.txt"), QStringLiteral("e.txt")}},
        {"recursive full paths", KGlobals::kGlobFiles | KGlobals::kGlobRecursive | KGlobals::kGlobFullPath,
         QStringLiteral("d\\.ini$"), {path(QStringLiteral("sub/d.ini"))}},
        {"neither files nor directories", KGlobals::kGlobRecursive, QString(), {}},
    };
    for (const Case& c : cases) {
        // An entry that is already in the list shows that glob() appends and neither clears nor
        // reorders what it was given.
        QStringList result{QStringLiteral("kept")};
        KGlobals::glob(_dir.path(), result, c.pattern, c.flags);
        EXPECT_EQ(result.takeFirst(), QStringLiteral("kept")) << c.name;
        // Both sides are sorted because the order within the result is not part of the check.
        EXPECT_EQ(sorted(result), sorted(c.expected)) << c.name;
    }

    // Full paths of directories come from the walk; the link is listed, not entered.
    QStringList all;
    // With the flags left out, the result holds files and directories of the whole tree with their
    // full paths.
    KGlobals::glob(_dir.path(), all, QString());
    EXPECT_TRUE(all.contains(path(QStringLiteral("sublink"))));
    EXPECT_TRUE(all.contains(path(QStringLiteral("sub/d.ini"))));
    EXPECT_FALSE(all.contains(path(QStringLiteral("sublink/d.ini"))));
    EXPECT_FALSE(all.contains(path(QStringLiteral(".hid/f.ini"))));
}

TEST_F(KGlobalsGlob, SetFormWalksTheTreeSortedWithoutHiddenEntries)
{
    KGlobals::Set_t names;
    KGlobals::glob(_dir.path(), names, QString(), false, false, false);
    // The names come from all levels, as d.ini and e.txt lie in sub. Directories, hidden entries
    // and the dangling link are absent, and d.ini appears once although sublink leads to it too.
    const KGlobals::Set_t expectedNames = {QStringLiteral("a.ini"), QStringLiteral("alink.ini"),
                                           QStringLiteral("b.txt"), QStringLiteral("c.ini.bak"),
                                           QStringLiteral("d.ini"), QStringLiteral("e.txt")};
    EXPECT_EQ(names, expectedNames);

    KGlobals::Set_t paths{QStringLiteral("kept")};
    // With these arguments the pattern is a regular expression that can match across a directory
    // name, and the results are full paths. The entry already in the set stays.
    KGlobals::glob(_dir.path(), paths, QStringLiteral("sub/.*ini"), true, true, true);
    EXPECT_EQ(paths, (KGlobals::Set_t{QStringLiteral("kept"), path(QStringLiteral("sub/d.ini"))}));

    KGlobals::Set_t byName;
    // Here the pattern is a wildcard, and it is applied on every level of the tree.
    KGlobals::glob(_dir.path(), byName, QStringLiteral("*.txt"), false, false, false);
    EXPECT_EQ(byName, (KGlobals::Set_t{QStringLiteral("b.txt"), QStringLiteral("e.txt")}));
}

// A name that ends in a NUL byte names no folder: Qt's walk would open the
// name up to the NUL, the tree above, and find it again below itself without
// end. In a child with few descriptors and a bounded wait, so that such a walk
// fails the test instead of holding the machine.
TEST_F(KGlobalsGlob, ANameHoldingANulByteListsNothing)
{
    ForkedChild::runTest(
        [&] {
            // With 64 descriptors an endless descent that keeps directories open soon runs out.
            // The limit applies to the child alone.
            const rlimit few{64, 64};
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
            // One name has the NUL after a slash and the other right after the directory name.
            // Both would read as an existing directory if cut at the NUL.
            for (const QString& dir : {_dir.path() + QLatin1Char('/') + QChar(0), path(QStringLiteral("sub")) + QChar(0)}) {
                KGlobals::Set_t names;
                KGlobals::glob(dir, names, QStringLiteral("*"), false, false, false);
                EXPECT_TRUE(names.empty());
                QStringList all;
                KGlobals::glob(dir, all, QString());
                EXPECT_TRUE(all.isEmpty()) << all.join(QLatin1Char(' ')).toStdString();
            }
        },
        30000);
}

// --- dirInfo ------------------------------------------------------------------------

TEST(KGlobalsDirInfo, MeasuresDiskUsageAndExcludesByWholePath)
{
    QTemporaryDir tmp;
    writeFile(tmp.filePath(QStringLiteral("a.bin")), QByteArray(20000, 'a'));
    writeFile(tmp.filePath(QStringLiteral("sub/b.bin")), QByteArray(5000, 'b'));
    writeFile(tmp.filePath(QStringLiteral("sub/c.log")), QByteArray(9000, 'c'));
    // A link back to the root must not make the walk loop.
    QFile::link(tmp.path(), tmp.filePath(QStringLiteral("sub/loop")));

    // Space taken on disk, not the length of the file: st_blocks counts units of 512 bytes
    // whatever the file system's own block size. A failed stat() gives -1.
    auto blocks = [](const QString& p) {
        struct stat st;
        return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? qlonglong(st.st_blocks) * 512 : -1;
    };
    // The expression has to cover the whole path, hence the leading ".*".
    KDirInfo info(tmp.path(), QStringLiteral(".*\\.log"));
    KGlobals::dirInfo(info);
    // Counts a.bin and b.bin. The link sub/loop is not counted as a file, and c.log goes to the
    // excluded count only.
    EXPECT_EQ(info.getFilesCount(), 2);
    EXPECT_EQ(info.getExcludedFilesCount(), 1);
    EXPECT_EQ(info.getExcludedFilesSize(), blocks(tmp.filePath(QStringLiteral("sub/c.log"))));
    // The sum includes the blocks of the two directories themselves, and neither the excluded file
    // nor the link adds to it.
    EXPECT_EQ(info.getSize(), blocks(tmp.path()) + blocks(tmp.filePath(QStringLiteral("sub"))) +
                                  blocks(tmp.filePath(QStringLiteral("a.bin"))) +
                                  blocks(tmp.filePath(QStringLiteral("sub/b.bin"))));

    // "log" alone does not match a whole path.
    KDirInfo partial(tmp.path(), QStringLiteral("log"));
    KGlobals::dirInfo(partial);
    EXPECT_EQ(partial.getFilesCount(), 3);
    EXPECT_FALSE(KDirInfo(tmp.path()).hasExcludePattern());

    KDirInfo missing(tmp.filePath(QStringLiteral("missing")));
    // Starting values other than zero show that dirInfo() resets its results even when there is
    // nothing to measure.
    missing.setSize(7);
    missing.setFilesCount(7);
    KGlobals::dirInfo(missing);
    EXPECT_EQ(missing.getSize(), 0);
    EXPECT_EQ(missing.getFilesCount(), 0);
}

// --- small helpers ------------------------------------------------------------------

TEST(KGlobalsHelpers, CanEnterDirectory)
{
    QTemporaryDir tmp;
    writeFile(tmp.filePath(QStringLiteral("real/file.txt")));
    QFile::link(tmp.filePath(QStringLiteral("real")), tmp.filePath(QStringLiteral("via")));

    EXPECT_TRUE(KGlobals::canEnterDirectory(tmp.filePath(QStringLiteral("real"))));
    // The form that takes a string tests the path itself, so a plain file gives false.
    EXPECT_FALSE(KGlobals::canEnterDirectory(tmp.filePath(QStringLiteral("real/file.txt"))));
    EXPECT_FALSE(KGlobals::canEnterDirectory(tmp.filePath(QStringLiteral("missing"))));
    // The form that takes a QFileInfo tests the directory holding the entry, here "via", and a
    // link to a directory can be entered.
    EXPECT_TRUE(KGlobals::canEnterDirectory(QFileInfo(tmp.filePath(QStringLiteral("via/file.txt")))));
    EXPECT_FALSE(KGlobals::canEnterDirectory(QFileInfo(tmp.filePath(QStringLiteral("missing/file.txt")))));
}

TEST(KGlobalsHelpers, ToNativePathCleans)
{
    // The double slash, the "." and the final slash go away, and "c/.." cancels out.
    EXPECT_EQ(KGlobals::toNativePath(QStringLiteral("/a//b/./c/../d/")), QStringLiteral("/a/b/d"));
    EXPECT_EQ(KGlobals::toNativePath(QString()), QString());
    // The first ".." cancels x; the second has nothing left to cancel in a relative path and
    // stays.
    EXPECT_EQ(KGlobals::toNativePath(QStringLiteral("x/../../y")), QStringLiteral("../y"));
}

TEST(KGlobalsHelpers, ToIntReadsLikeStrtol)
{
    // Leading blanks are skipped and reading ends at the first character that does not fit, so "
    // 12abc" gives 12 and "abc" gives 0. Base 0 takes the base from the prefix, which makes "017"
    // octal 15. 4294967297 is 2^32 + 1, and cutting it to 32 bits leaves 1.
    struct Case
    {
        QByteArray bytes;
        int base;
        int expected;
    } cases[] = {
        {"8080", 10, 8080}, {" 12abc", 10, 12}, {"abc", 10, 0},     {"", 10, 0},        {"-42", 10, -42},
        {"0x1f", 16, 31},   {"0x1f", 0, 31},    {"017", 0, 15},     {"4294967297", 10, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KGlobals::toInt(c.bytes, c.base), c.expected) << c.bytes.constData();
}

TEST(KGlobalsHelpers, BlockSigpipeReplacesTheThreadMask)
{
    sigset_t after;
    // Signal masks belong to a thread, so a thread of its own keeps the change away from the tests
    // that follow.
    std::thread t([&after] {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        // Blocked beforehand as a probe: if BlockSigpipe() only added to the mask, SIGUSR1 would
        // still be in it afterwards.
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        KGlobals::BlockSigpipe();
        // With a null set this call changes nothing and only reads the current mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &after);
    });
    // Has to come before the checks, because the thread writes to the local variable after.
    t.join();
    EXPECT_EQ(sigismember(&after, SIGPIPE), 1);
    EXPECT_EQ(sigismember(&after, SIGUSR1), 0);
}
