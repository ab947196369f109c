// Temporary names, renames, existence and whole-file reads, and the names in
// folders other users can write.
#include "KFileUtils.h"

#include "KException.h"
#include "PlantedNames.h"
#include "TestFiles.h"
#include "TestLogCapture.h"
#include "TestWait.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The name is the base followed directly by process id, thread id and a number, with no separators
// between them. The test builds the same prefix, so it has to run in the thread that calls
// tmpFileName.
TEST(KFileUtils, TmpFileNameAppendsProcessThreadAndRandomNumber)
{
    const QString base = QStringLiteral("/d/a.db");
    const QString prefix = base + QString::number(::getpid()) + QString::number(qint64(pthread_self()));
    QSet<QString> names;
    for (int i = 0; i < 200; ++i) {
        const QString name = KFileUtils::tmpFileName(base);
        ASSERT_TRUE(name.startsWith(prefix)) << name.toStdString();
        bool ok = false;
        // Everything after the prefix must parse as one integer, so an added separator or suffix
        // clears ok and stops the test.
        const int random = name.mid(prefix.size()).toInt(&ok);
        ASSERT_TRUE(ok);
        EXPECT_GE(random, 1);
        EXPECT_LE(random, 12544);
        names.insert(name);
    }
    // Duplicates are allowed, since each number is drawn from 1 to 12544. For 200 draws about
    // 200*199/2/12544, or 1.6, pairs are expected to collide, so more than 150 distinct names
    // passes easily while a constant or barely changing number fails.
    EXPECT_GT(names.size(), 150);
}

TEST(KFileUtils, RenameReplacesTargetAndThrowsNamingBothPaths)
{
    QTemporaryDir dir;
    const QString src = dir.filePath(QStringLiteral("src"));
    const QString dst = dir.filePath(QStringLiteral("dst"));
    TestFiles::write(src, "new");
    TestFiles::write(dst, "old");
    // The target already exists here, so this call covers replacement and not just a move to a
    // free name.
    KFileUtils::renameFile(src, dst);
    EXPECT_FALSE(QFile::exists(src));
    QFile f(dst);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("new"));

    try {
        // The first rename took src away, so the same call now has no source and must throw. FAIL
        // is reached only when it returns normally.
        KFileUtils::renameFile(src, dst);
        FAIL() << "renaming a missing file must throw";
    } catch (KException& e) {
        EXPECT_EQ(QString::fromLatin1(e.what()), QStringLiteral("Unable to rename DB file from %1 to %2").arg(src, dst));
    }
}

TEST(KFileUtils, ExistsFollowsLinksAndAcceptsDirectories)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("f"));
    TestFiles::write(file, "");
    EXPECT_TRUE(KFileUtils::exists(file));
    EXPECT_TRUE(KFileUtils::exists(dir.path()));
    EXPECT_FALSE(KFileUtils::exists(dir.filePath(QStringLiteral("missing"))));
    const QString dangling = dir.filePath(QStringLiteral("dangling"));
    // symlink() does not check its target, so a link to a path that does not exist can be made.
    // The link itself is there, and exists() is still false because it answers for the target.
    ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(dangling).constData()), 0);
    EXPECT_FALSE(KFileUtils::exists(dangling));
}

TEST(KFileUtils, SetFileOwnerChangesUserAndGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing the owner needs root";
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("f"));
    TestFiles::write(file, "x");
    // The ids are plain numbers and need no account on the system. They differ from each other, so
    // user and group passed in the wrong order would show below.
    KFileUtils::setFileOwner(file, 1234, 5678);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    KFileUtils::setFileOwner(dir.filePath(QStringLiteral("missing")), 1, 1); // silently nothing
}

// A rewrite of a configuration file by a root daemon gives it back to whom it
// belonged: a daemon of another user must still read it afterwards.
TEST(KFileUtils, AReplacedFileKeepsItsOwnerGroupAndModeAlsoBehindALink)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "files of other users need root";
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("real")));
    TestLogCapture log;
    // One file before the rewrite: its owner, group and mode, and whether the rewrite is called
    // with the file's own path or with a link to it.
    struct Case
    {
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool behindLink;
    };
    int n = 0;
    // The modes differ in what a careless copy would lose: 0640 has group but no other access,
    // 0604 the reverse, and 02660 carries the set-group-ID bit. The last case repeats the first
    // one through a link.
    for (const Case& c : {Case{0, 33, 0640, false}, Case{1234, 5678, 0604, false}, Case{33, 0, 02660, false},
                          Case{0, 33, 0640, true}}) {
        // The trace takes n before the increment below, so trace 0 belongs to f1.ini and trace 3
        // to f4.ini.
        SCOPED_TRACE(n);
        const QString file = dir.filePath(QStringLiteral("real/f%1.ini").arg(++n));
        TestFiles::write(file, "old\n");
        const QByteArray native = QFile::encodeName(file);
        ASSERT_EQ(::chown(native.constData(), c.uid, c.gid), 0);
        // The mode is set after the owner because chown may clear set-ID bits, which would spoil
        // the 02660 case before the rewrite starts.
        ASSERT_EQ(::chmod(native.constData(), c.mode), 0);
        QString name = file;
        if (c.behindLink) {
            name = dir.filePath(QStringLiteral("link%1.ini").arg(n));
            ASSERT_TRUE(QFile::link(file, name));
        }
        QString failure;
        // 0666 is the mode passed in, yet the checks below expect the mode of the existing file:
        // what is already there wins over the argument.
        ASSERT_TRUE(KFileUtils::replaceFileContent(name, "new\n", ".new", 0666, log.id(), &failure))
            << failure.toStdString();
        EXPECT_EQ(TestFiles::read(file), QByteArray("new\n"));
        struct stat st;
        ASSERT_EQ(::stat(native.constData(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        // The mask 07777 drops the file type bits and keeps the permission, set-ID and sticky
        // bits, so a lost set-group-ID bit is noticed as well.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(QFileInfo(name).isSymLink(), c.behindLink);
        // The temporary file could have been made beside the real file or beside the link, so both
        // places are checked. Without a link the two names are the same.
        EXPECT_FALSE(QFileInfo::exists(file + QStringLiteral(".new")));
        EXPECT_FALSE(QFileInfo::exists(name + QStringLiteral(".new")));
    }
    // Checked before the unprivileged part below, because that part cannot keep the group and uses
    // the same log id.
    EXPECT_FALSE(log.text().contains(QStringLiteral("Cannot keep"))) << log.text().toStdString();

    // A user who may not give the file's group writes the content all the
    // same, with the mode kept and its own group.
    const uid_t nobody = 65534;
    // QTemporaryDir makes its folder accessible to its owner alone. Without search permission for
    // others the child could not reach the file inside once it has given up root.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString shared = dir.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkdir(shared));
    // The folder belongs to the unprivileged user, who can therefore create the temporary file in
    // it and rename it over the old one.
    ASSERT_EQ(::chown(QFile::encodeName(shared).constData(), nobody, nobody), 0);
    const QString file = shared + QStringLiteral("/f.ini");
    TestFiles::write(file, "old\n");
    // The file's group is 0, and the child will not be a member of it. A process without
    // privileges may not give a file to a group it does not belong to, which forces the fallback
    // tested here.
    ASSERT_EQ(::chown(QFile::encodeName(file).constData(), nobody, 0), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0640), 0);
    // The user is changed in a child process because setuid() by root cannot be taken back; the
    // parent still needs root for the tests after this one.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups go first and the user last, since after setuid() the process no longer has the
        // right to change its groups. Exit code 2 means this setup failed, 1 that the replacement
        // did. _exit() skips destructors, so the child does not delete the parent's temporary
        // folder.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(2);
        QString failure;
        ::_exit(KFileUtils::replaceFileContent(file, "new\n", ".new", 0666, log.id(), &failure) ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only after a normal exit, so a child killed by a signal stops
    // the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(TestFiles::read(file), QByteArray("new\n"));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    // The group changed from 0 to the writer's own, while the mode below is still 0640.
    EXPECT_EQ(st.st_gid, nobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

namespace
{
/// What the link at `path` says, as written; empty when it is no link.
QByteArray linkText(const QString& path)
{
    char text[PATH_MAX];
    // readlink() adds no terminating NUL, so the text is built from the returned size. The call
    // also fails for a missing path, which therefore gives an empty result too.
    const ssize_t size = ::readlink(QFile::encodeName(path).constData(), text, sizeof text);
    return size < 0 ? QByteArray() : QByteArray(text, int(size));
}
} // namespace

// A rewrite through links reaches the file at the end of their chain, or is
// refused with why; no link of the chain is ever replaced by a file.
TEST(KFileUtils, AReplacementFollowsTheWholeChainOfLinksOrIsRefused)
{
    TestLogCapture log;
    // One thing to create before the call, with its name relative to the folder of the case.
    struct Entry
    {
        const char* name;
        const char* linkTo; // null: a plain file; "%R" stands for the folder of the case
    };
    // A layout of links and files with the outcome expected when a/l is rewritten. The error and
    // failure text are compared only when replaced is null, so successful cases carry 0 and an
    // empty text.
    struct Case
    {
        const char* shape;
        QList<Entry> entries;
        const char* replaced; // null: refused
        int error;
        const char* failure; // "%R" as above
    };
    // A relative target is taken from the folder of the link that holds it, and the expected
    // messages show the joined path without shortening it. In the loop case a/l holds ../b/mid,
    // giving %R/a/../b/mid; that holds ../a/l, giving %R/a/../b/../a/l, which is the starting link
    // again. In the next case the path named is that of b/mid, the first link reached twice, and
    // not of a/l.
    const QList<Case> cases{
        {"a new file", {}, "a/l", 0, ""},
        {"one link", {{"a/l", "../b/t"}, {"b/t", nullptr}}, "b/t", 0, ""},
        {"link to link, relative", {{"a/l", "../b/mid"}, {"b/mid", "t"}, {"b/t", nullptr}}, "b/t", 0, ""},
        {"link to link, absolute", {{"a/l", "%R/b/mid"}, {"b/mid", "%R/b/t"}, {"b/t", nullptr}}, "b/t", 0, ""},
        // The second link lies in b/deep, reached through the linked folder
        // c: its "../t" is b/t, not the t that c's parent holds.
        {"relative target of a link in a linked folder",
         {{"a/l", "../c/mid"}, {"c", "b/deep"}, {"b/deep/mid", "../t"}, {"b/t", nullptr}, {"t", nullptr}},
         "b/t",
         0,
         ""},
        {"loop",
         {{"a/l", "../b/mid"}, {"b/mid", "../a/l"}},
         nullptr,
         ELOOP,
         "Link error: the links of %R/a/l loop back to %R/a/../b/../a/l . Too many levels of symbolic links"},
        {"loop further down",
         {{"a/l", "../b/mid"}, {"b/mid", "x"}, {"b/x", "mid"}},
         nullptr,
         ELOOP,
         "Link error: the links of %R/a/l loop back to %R/a/../b/mid . Too many levels of symbolic links"},
        {"dangling end",
         {{"a/l", "../b/mid"}, {"b/mid", "gone"}},
         nullptr,
         ENOENT,
         "Link error: %R/a/../b/mid -> %R/a/../b/gone, which does not exist . No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        QTemporaryDir dir;
        const QString root = dir.path();
        // Turns a name of the table into a path in this case's folder.
        const auto at = [&](const char* name) { return dir.filePath(QLatin1String(name)); };
        const auto filled = [&](const char* text) {
            return QString::fromLatin1(text).replace(QStringLiteral("%R"), root);
        };
        // The folders a and b/deep exist in each case, so a refusal comes from the links and not
        // from a missing folder.
        ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("a")));
        ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("b/deep")));
        for (const Entry& e : c.entries) {
            if (e.linkTo) {
                // The target is stored as written, whether or not it exists yet, so the entries
                // may list a link before the file it leads to.
                ASSERT_EQ(::symlink(QFile::encodeName(filled(e.linkTo)).constData(),
                                    QFile::encodeName(at(e.name)).constData()),
                          0);
                continue;
            }
            TestFiles::write(at(e.name), "old\n");
            const QByteArray native = QFile::encodeName(at(e.name));
            ASSERT_EQ(::chmod(native.constData(), 0640), 0);
            // Only root can give files away. Run as another user, the test still checks content,
            // type and mode, and leaves out the owner here and below.
            if (::geteuid() == 0) {
                ASSERT_EQ(::chown(native.constData(), 1234, 5678), 0);
            }
        }

        QString failure;
        // Cleared first, so that the value checked for a refusal cannot be one left over from the
        // setup.
        errno = 0;
        const bool replaced = KFileUtils::replaceFileContent(at("a/l"), "new\n", ".new", 0666, log.id(), &failure);
        // Saved at once, because the checks and string conversions that follow may make calls that
        // change errno.
        const int error = errno;
        EXPECT_EQ(replaced, c.replaced != nullptr) << failure.toStdString();
        if (!c.replaced) {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(failure.toStdString(), filled(c.failure).toStdString());
        }

        // Every link as it was, every file but the chain's end with its old content.
        for (const Entry& e : c.entries) {
            SCOPED_TRACE(e.name);
            if (e.linkTo) {
                EXPECT_EQ(linkText(at(e.name)), QFile::encodeName(filled(e.linkTo)));
                continue;
            }
            // True for the one file that should have new content. In a refused case replaced is
            // null, so each plain file must still hold its old text.
            const bool isEnd = c.replaced && qstrcmp(e.name, c.replaced) == 0;
            EXPECT_EQ(TestFiles::read(at(e.name)), QByteArray(isEnd ? "new\n" : "old\n"));
            struct stat st;
            // lstat() looks at the name itself. With stat() a link put in place of the file would
            // pass for a regular file.
            ASSERT_EQ(::lstat(QFile::encodeName(at(e.name)).constData(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            if (::geteuid() == 0) {
                EXPECT_EQ(st.st_uid, 1234u);
                EXPECT_EQ(st.st_gid, 5678u);
            }
        }
        // The new file case has no entries, so the loop above ran zero times and the content is
        // checked here instead.
        if (c.replaced && c.entries.isEmpty()) {
            EXPECT_EQ(TestFiles::read(at(c.replaced)), QByteArray("new\n"));
        }
        // Nothing made where only a link names it, no temporary file left.
        EXPECT_FALSE(QFileInfo::exists(at("b/gone")));
        // The filter also lists hidden entries and broken links. Subdirectories alone does not
        // enter linked folders, so the walk ends even where links form a loop.
        QDirIterator names(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDirIterator::Subdirectories);
        while (names.hasNext()) {
            const QString name = names.next();
            EXPECT_FALSE(name.endsWith(QLatin1String(".new"))) << name.toStdString();
        }
    }
}

// As many links as the system follows are followed, one more is refused.
TEST(KFileUtils, AReplacementGoesThroughNoLongerAChainOfLinksThanTheSystem)
{
    TestLogCapture log;
    for (const int links : {40, 41}) {
        SCOPED_TRACE(links);
        QTemporaryDir dir;
        const QString file = TestFiles::write(dir.filePath(QStringLiteral("file")), "old\n");
        QString next = QStringLiteral("file");
        // The chain is built from its end: the last link points at file, each earlier one at the
        // link made just before it, and l1 comes last. With 40 links that gives l1 -> l2 -> ... ->
        // l40 -> file, and next ends up as l1.
        for (int i = links; i > 0; --i) {
            const QString name = QStringLiteral("l%1").arg(i);
            ASSERT_EQ(::symlink(QFile::encodeName(next).constData(), QFile::encodeName(dir.filePath(name)).constData()),
                      0);
            next = name;
        }
        const QString first = dir.filePath(next);
        // The system itself as the measure.
        const int fd = ::open(QFile::encodeName(first).constData(), O_RDONLY | O_CLOEXEC);
        const bool systemFollows = fd >= 0;
        if (fd >= 0)
            ::close(fd);
        // Confirms the limit the two lengths rely on. On a system that follows a different number
        // of links this check fails and so tells that apart from a fault in the replacement.
        EXPECT_EQ(systemFollows, links == 40);

        QString failure;
        const bool replaced = KFileUtils::replaceFileContent(first, "new\n", ".new", 0666, log.id(), &failure);
        const int error = errno;
        EXPECT_EQ(replaced, systemFollows) << failure.toStdString();
        // After a refusal the file at the end must still have its old content, not just the call
        // return false.
        EXPECT_EQ(TestFiles::read(file), QByteArray(systemFollows ? "new\n" : "old\n"));
        if (!systemFollows) {
            EXPECT_EQ(error, ELOOP);
            const QString expected =
                QStringLiteral("Link error: %1 leads through more than 40 links . Too many levels of symbolic links")
                    .arg(first);
            EXPECT_EQ(failure.toStdString(), expected.toStdString());
        }
        // Both ends of the chain are looked at: l1 must still hold its old target, and the last
        // link, which points straight at the file, must still be a link.
        EXPECT_EQ(linkText(first), QByteArray("l2"));
        EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("l%1").arg(links))).isSymLink());
    }
}

TEST(KFileUtils, CreateFileIfMissingGivesExactlyItsModeAndGroupAndLeavesWhatIsThere)
{
    QTemporaryDir dir;
    // Uses lstat(), so a link is reported as itself. The structure is zeroed first, so a missing
    // file gives mode 0 and fails the mode checks instead of comparing random memory.
    const auto statOf = [](const QString& path) {
        struct stat st;
        std::memset(&st, 0, sizeof st);
        ::lstat(QFile::encodeName(path).constData(), &st);
        return st;
    };
    // The mode whatever the umask, which only ever takes bits away.
    const mode_t old = ::umask(027);
    const QString fresh = dir.filePath(QStringLiteral("fresh.db"));
    // A plain open() with 0660 under umask 027 would give 0660 & ~027 = 0640, so the 0660 expected
    // below needs the mode to be set separately. The group unsigned(-1) asks for no particular
    // group, and the file gets that of the process. The umask belongs to the whole process and is
    // put back right after the call.
    EXPECT_TRUE(KFileUtils::createFileIfMissing(fresh, 0660, unsigned(-1)));
    ::umask(old);
    EXPECT_EQ(statOf(fresh).st_mode & 07777, 0660u);
    EXPECT_EQ(statOf(fresh).st_size, 0);
    EXPECT_EQ(statOf(fresh).st_gid, ::getegid());

    // Something already there: true, and nothing of it changes; a link is not followed.
    const QString kept = dir.filePath(QStringLiteral("kept.db"));
    TestFiles::write(kept, "rows");
    ASSERT_EQ(::chmod(QFile::encodeName(kept).constData(), 0600), 0);
    EXPECT_TRUE(KFileUtils::createFileIfMissing(kept, 0660, unsigned(-1)));
    EXPECT_EQ(statOf(kept).st_mode & 07777, 0600u);
    EXPECT_EQ(TestFiles::read(kept), "rows");
    const QString link = dir.filePath(QStringLiteral("link.db"));
    ASSERT_EQ(::symlink(QFile::encodeName(dir.filePath(QStringLiteral("target.db"))).constData(),
                        QFile::encodeName(link).constData()),
              0);
    // The link counts as something already there although its target is missing, so the result is
    // true and target.db must not come into being.
    EXPECT_TRUE(KFileUtils::createFileIfMissing(link, 0660, unsigned(-1)));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("target.db"))));

    // A directory that is not there: false with the reason.
    EXPECT_FALSE(KFileUtils::createFileIfMissing(dir.filePath(QStringLiteral("no/such.db")), 0660, unsigned(-1)));
    EXPECT_EQ(errno, ENOENT);

    if (::geteuid() == 0) {
        const QString grouped = dir.filePath(QStringLiteral("grouped.db"));
        // With a real group given, both values must hold at the end: setting the group must not
        // cost any of the mode bits.
        EXPECT_TRUE(KFileUtils::createFileIfMissing(grouped, 0660, 5678));
        EXPECT_EQ(statOf(grouped).st_gid, 5678u);
        EXPECT_EQ(statOf(grouped).st_mode & 07777, 0660u);
    }
}

TEST(KFileUtils, ReadFileCases)
{
    TestLogCapture log;
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("empty"));
    const QString withNul = dir.filePath(QStringLiteral("nul"));
    const QString text = dir.filePath(QStringLiteral("text"));
    TestFiles::write(empty, "");
    // The length is given because the text contains a NUL, at which the constructor would
    // otherwise stop: 6 + 1 + 5 = 12 bytes.
    TestFiles::write(withNul, QByteArray("before\0after", 12));
    TestFiles::write(text, "line1\r\nl\xc3\xa4ne2\n");

    // Starts with some text, so reading an empty file has to clear the string and not merely leave
    // it alone.
    QString content = QStringLiteral("earlier");
    EXPECT_TRUE(KFileUtils::readFile(empty, content, log.id()));
    EXPECT_TRUE(content.isEmpty());
    EXPECT_TRUE(log.text().contains(QStringLiteral("Successfully read file:  ") + empty));

    EXPECT_TRUE(KFileUtils::readFile(withNul, content, log.id()));
    // The file has 12 bytes, but the text ends at the first NUL; the call still reports success.
    EXPECT_EQ(content, QStringLiteral("before"));

    EXPECT_TRUE(KFileUtils::readFile(text, content, log.id()));
    // The line ending \r\n comes through unchanged, and the two bytes c3 a4 are decoded as one
    // UTF-8 character.
    EXPECT_EQ(content, QString::fromUtf8("line1\r\nl\xc3\xa4ne2\n"));

    const QString missing = dir.filePath(QStringLiteral("missing"));
    EXPECT_FALSE(KFileUtils::readFile(missing, content, log.id()));
    // A failed read leaves the caller's string as the previous call filled it.
    EXPECT_EQ(content, QString::fromUtf8("line1\r\nl\xc3\xa4ne2\n"));
    EXPECT_TRUE(log.text().contains(QStringLiteral("ERROR] Unable to open ") + missing));
}

namespace
{
/// A folder shared with another user, as an installation's tmp/ is with the
/// web server's group, and a file of ours outside it that links point at.
struct SharedFolder
{
    // The outside folder is opened for search so that another user's link to the file really leads
    // somewhere. Mode 01777 lets anyone create entries in the shared folder, while the sticky bit
    // lets only an entry's owner, the folder's owner or root remove them.
    SharedFolder()
    {
        ::chmod(QFile::encodeName(outside.path()).constData(), 0755);
        outsideFile = TestFiles::write(outside.filePath(QStringLiteral("precious")), "keep me");
        ::chmod(QFile::encodeName(shared.path()).constData(), 01777);
    }
    QString at(const char* name) const { return shared.filePath(QLatin1String(name)); }
    // Compares the content and also the folder's listing, because following a link could change
    // the file, delete it or create something new next to it.
    bool outsideIsIntact() const
    {
        return TestFiles::read(outsideFile) == "keep me" &&
               QDir(outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) ==
                   QStringList{QStringLiteral("precious")};
    }
    QTemporaryDir outside;
    QTemporaryDir shared;
    QString outsideFile;
};

struct stat lstatOf(const QString& path)
{
    // Zeroed like this, a path that cannot be examined has mode 0, for which S_ISDIR, S_ISSOCK and
    // the like are all false.
    struct stat st;
    std::memset(&st, 0, sizeof st);
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}
} // namespace

TEST(KFileUtils, WhatAnotherUserPutsAtADaemonsNameIsRemovedWithoutFollowingIt)
{
    if (!PlantedNames::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    for (const PlantedNames::Kind kind :
         {PlantedNames::LinkToOutside, PlantedNames::DanglingLink, PlantedNames::Fifo, PlantedNames::Directory,
          PlantedNames::HeldOwnFile, PlantedNames::ListeningSocket}) {
        SCOPED_TRACE(PlantedNames::name(kind));
        SharedFolder folder;
        // One name for each way of claiming a name tested below: clearing it for a file, clearing
        // it for a configured socket, making a directory, and opening a file.
        const QStringList names{folder.at("own.file"), folder.at("own.socket"), folder.at("own.dir"),
                                folder.at("opened.file")};
        PlantedNames planted(names, kind, folder.outsideFile);
        ASSERT_TRUE(planted.ready());
        // Makes sure the objects really are at the names; with free names the calls below would
        // succeed without proving anything.
        ASSERT_EQ(planted.planted(), names);

        QString problem;
        EXPECT_TRUE(KFileUtils::clearSharedName(names[0], KFileUtils::OwnFile, &problem)) << problem.toStdString();
        EXPECT_EQ(KFileUtils::whatIsAt(names[0]), QStringLiteral("nothing"));
        // Another user's object is removed from a configured socket's path whatever its kind. Our
        // own object of a wrong kind is refused there, as the next test shows.
        EXPECT_TRUE(KFileUtils::clearSharedName(names[1], KFileUtils::ConfiguredSocket, &problem))
            << problem.toStdString();
        EXPECT_EQ(KFileUtils::whatIsAt(names[1]), QStringLiteral("nothing"));
        // Made anew: ours, never a link, with the mode asked for.
        EXPECT_TRUE(KFileUtils::ensureOwnDirectory(names[2], 0700, unsigned(-1), &problem)) << problem.toStdString();
        EXPECT_TRUE(S_ISDIR(lstatOf(names[2]).st_mode));
        EXPECT_EQ(lstatOf(names[2]).st_uid, ::geteuid());
        EXPECT_EQ(lstatOf(names[2]).st_mode & 07777, mode_t(0700));
        // Opened at once, a FIFO or a held lock notwithstanding.
        const int fd = KFileUtils::openOwnFile(names[3], O_RDWR | O_CREAT | O_TRUNC, 0600, &problem);
        ASSERT_GE(fd, 0) << problem.toStdString();
        struct stat opened;
        ASSERT_EQ(::fstat(fd, &opened), 0);
        EXPECT_TRUE(S_ISREG(opened.st_mode));
        EXPECT_EQ(opened.st_uid, ::geteuid());
        // The descriptor and the name must be the same inode; otherwise the file opened would be
        // one that others cannot find at that name.
        EXPECT_EQ(opened.st_ino, lstatOf(names[3]).st_ino);
        ::close(fd);

        EXPECT_EQ(planted.release(), 0);
        EXPECT_TRUE(folder.outsideIsIntact());
    }
}

TEST(KFileUtils, WhatIsOursAndRightStaysAndWhatIsOursButWrongIsNeverEmptied)
{
    SharedFolder folder;
    // Our own plain file and private directory are what the names hold.
    const QString file = TestFiles::write(folder.at("daemon.pid"), "1234");
    const QString dir = folder.at("scratch");
    ASSERT_EQ(::mkdir(QFile::encodeName(dir).constData(), 0710), 0);
    TestFiles::write(dir + QStringLiteral("/work"), "unpacked");
    QString problem;
    EXPECT_TRUE(KFileUtils::clearSharedName(file, KFileUtils::OwnFile, &problem));
    EXPECT_EQ(TestFiles::read(file), QByteArray("1234"));
    // KeepMode accepts the directory with the mode it has, so 0710 stays and its content is left
    // alone.
    EXPECT_TRUE(KFileUtils::ensureOwnDirectory(dir, KFileUtils::KeepMode, unsigned(-1), &problem));
    EXPECT_EQ(lstatOf(dir).st_mode & 07777, mode_t(0710));
    EXPECT_EQ(TestFiles::read(dir + QStringLiteral("/work")), QByteArray("unpacked"));

    // A second name of a file (a hard link to ours outside) goes, the file stays.
    const QString hardLink = folder.at("hard.pid");
    ASSERT_EQ(::link(QFile::encodeName(folder.outsideFile).constData(), QFile::encodeName(hardLink).constData()), 0);
    EXPECT_EQ(KFileUtils::whatIsAt(hardLink), QStringLiteral("a file with 2 names"));
    // Both names share one inode, so opening this one in place with O_TRUNC would empty the
    // outside file. To pass, the name has to be removed and a new file made there.
    const int fd = KFileUtils::openOwnFile(hardLink, O_WRONLY | O_CREAT | O_TRUNC, 0600, &problem);
    ASSERT_GE(fd, 0) << problem.toStdString();
    ::close(fd);
    EXPECT_TRUE(folder.outsideIsIntact());

    // Ours but of another kind at a configured socket's path: a path set by
    // mistake, never removed.
    EXPECT_FALSE(KFileUtils::clearSharedName(file, KFileUtils::ConfiguredSocket, &problem));
    EXPECT_EQ(problem, QStringLiteral("a file, not a socket"));
    EXPECT_FALSE(KFileUtils::clearSharedName(dir, KFileUtils::ConfiguredSocket, &problem));
    EXPECT_EQ(problem, QStringLiteral("a directory, not a socket"));
    EXPECT_TRUE(QFile::exists(file));
    // A shared folder of ours (sticky) is never emptied to make a private one.
    EXPECT_FALSE(KFileUtils::ensureOwnDirectory(folder.shared.path(), 0700, unsigned(-1), &problem));
    EXPECT_EQ(problem, QStringLiteral("a directory shared with others"));
    // The file lies inside the shared folder, so its presence shows that the refusal came before
    // anything was deleted.
    EXPECT_TRUE(QFile::exists(file));
    // A private folder of ours that others could write is replaced whole.
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0777), 0);
    EXPECT_TRUE(KFileUtils::ensureOwnDirectory(dir, 0700, unsigned(-1), &problem));
    EXPECT_EQ(lstatOf(dir).st_mode & 07777, mode_t(0700));
    // The old content goes along with the directory, since others could have written to it.
    // Compare the 0710 directory above, which kept its work.
    EXPECT_FALSE(QFile::exists(dir + QStringLiteral("/work")));
}

TEST(KFileUtils, ANameThatCannotBeFreedIsSaidWithWhatIsThere)
{
    if (!PlantedNames::isPossible())
        GTEST_SKIP() << "needs root to act as another user";
    SharedFolder folder;
    // Root's objects in the sticky folder, which another user cannot remove.
    const QString file = TestFiles::write(folder.at("root.pid"), "1");
    const QString dir = folder.at("root.dir");
    ASSERT_EQ(::mkdir(QFile::encodeName(dir).constData(), 0755), 0);
    // The steps run in a child that gives up root for good. Each return value from 2 to 5 names
    // the step that went wrong, and the messages are printed so that the parent can compare them
    // in order.
    const ForkedChild::Result result = ForkedChild::run([&]() {
        if (::setgroups(0, nullptr) != 0 || ::setgid(PlantedNames::Uid) != 0 || ::setuid(PlantedNames::Uid) != 0)
            return 2;
        QString problem;
        if (KFileUtils::clearSharedName(file, KFileUtils::OwnFile, &problem))
            return 3;
        std::printf("%s\n", problem.toUtf8().constData());
        if (KFileUtils::ensureOwnDirectory(dir, 0700, unsigned(-1), &problem))
            return 4;
        std::printf("%s\n", problem.toUtf8().constData());
        if (KFileUtils::openOwnFile(file, O_RDWR | O_CREAT, 0600, &problem) >= 0)
            return 5;
        std::printf("%s\n", problem.toUtf8().constData());
        return 0;
    });
    EXPECT_EQ(result.exitCode, 0) << result.err.constData();
    // The sticky folder and the objects in it belong to root, so removal by the other user ends in
    // EPERM, whose text closes each line.
    EXPECT_EQ(result.out, QByteArray("a file of user 0, which cannot be removed: Operation not permitted\n"
                                     "a directory of user 0, which cannot be removed: Operation not permitted\n"
                                     "a file of user 0, which cannot be removed: Operation not permitted\n"));
    EXPECT_EQ(TestFiles::read(file), QByteArray("1"));
    EXPECT_TRUE(QFileInfo(dir).isDir());
}

TEST(KFileUtils, ReadersAndTheWebServersProcessesNeverFollowALinkNorWaitOnAFifo)
{
    SharedFolder folder;
    const QString fifo = folder.at("report.kstat");
    // Nobody has the other end of this FIFO open, so a plain blocking open for reading or writing
    // would wait and hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0666), 0);
    const QString link = folder.at("dump.kurlscp");
    ASSERT_TRUE(QFile::link(folder.outsideFile, link));
    const QString plain = TestFiles::write(folder.at("plain.kstat"), "records");
    QByteArray content;
    // Each returns at once; only the plain file is read.
    EXPECT_FALSE(KFileUtils::readRegularFile(fifo, false, 100, content));
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(KFileUtils::readRegularFile(link, false, 100, content));
    EXPECT_EQ(errno, ELOOP);
    // The limit of 3 bytes cuts the 7 of "records" to "rec". A file longer than the limit is still
    // a success, with its beginning returned.
    EXPECT_TRUE(KFileUtils::readRegularFile(plain, false, 3, content));
    EXPECT_EQ(content, QByteArray("rec"));
    // A web server's process (no daemon) writes a shared log only when it is a
    // plain file, and leaves what else is there as it is.
    ASSERT_FALSE(KFileUtils::sharedNamesClaimed());
    EXPECT_LT(KFileUtils::openSharedFile(fifo, O_WRONLY | O_APPEND | O_CREAT, 0660), 0);
    EXPECT_LT(KFileUtils::openSharedFile(link, O_WRONLY | O_APPEND | O_CREAT, 0660), 0);
    // Refusing is not enough: both objects must still be at their names, unlike in the daemon's
    // calls above, which remove them.
    EXPECT_TRUE(S_ISFIFO(lstatOf(fifo).st_mode));
    EXPECT_TRUE(S_ISLNK(lstatOf(link).st_mode));
    const int fd = KFileUtils::openSharedFile(plain, O_WRONLY | O_APPEND | O_CREAT, 0660);
    EXPECT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(folder.outsideIsIntact());
}

TEST(KFileUtils, ADirectoryNestedTooDeepToEmptyIsMovedOutOfTheName)
{
    SharedFolder folder;
    const QString name = folder.at("daemon.pid");
    QString inner = name;
    // Makes daemon.pid itself a directory with 80 more nested below it, where the caller wants a
    // plain file.
    for (int depth = 0; depth < 80; ++depth)
        inner += QStringLiteral("/d");
    ASSERT_TRUE(QDir().mkpath(inner));
    QString problem;
    EXPECT_TRUE(KFileUtils::clearSharedName(name, KFileUtils::OwnFile, &problem)) << problem.toStdString();
    EXPECT_EQ(KFileUtils::whatIsAt(name), QStringLiteral("nothing"));
    // The freed name must also be usable, so the file is opened right where the nested directories
    // were.
    const int fd = KFileUtils::openOwnFile(name, O_RDWR | O_CREAT, 0600, &problem);
    EXPECT_GE(fd, 0) << problem.toStdString();
    ::close(fd);
}

TEST(KFileUtils, ASocketIsBoundOverWhatIsPutAtItsNameTheMomentItIsFree)
{
    // Whoever may write the folder puts a link at the name as soon as it is
    // free: the bind never comes between a removal and that, so it never
    // fails for it.
    SharedFolder folder;
    const QByteArray name = QFile::encodeName(folder.at("daemon.sock"));
    const QByteArray outside = QFile::encodeName(folder.outsideFile);
    // Both threads use the flag and the counter, hence the atomics. The two byte arrays are
    // finished before the thread starts and are only read after that.
    std::atomic<bool> stop(false);
    std::atomic<int> planted(0);
    std::thread planter([&] {
        // Tries without pause. symlink() fails while anything is at the name, so each success
        // counted means the name had been free at that moment.
        while (!stop.load())
            if (::symlink(outside.constData(), name.constData()) == 0)
                ++planted;
    });
    const auto replanted = [&](int before) {
        return TestWait::waitUntil([&] { return planted.load() > before; }, 1000, 1);
    };
    // Each round starts with the planter's link at the name.
    ASSERT_TRUE(replanted(0));
    const int rounds = 100;
    int bound = 0;
    for (int round = 0; round < rounds; ++round) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QString problem;
        // A plain bind() to this name would fail with "address in use", because the planter's link
        // is there at the start of each round.
        if (KFileUtils::bindSocketOver(fd, QFile::decodeName(name), KFileUtils::OwnSocket, &problem)) {
            struct stat info;
            // Looks at the name itself. The planter cannot replace the socket, as symlink() does
            // not overwrite, so a socket put there stays until the unlink below.
            if (::lstat(name.constData(), &info) == 0 && S_ISSOCK(info.st_mode))
                ++bound;
        } else {
            ADD_FAILURE() << problem.toStdString();
        }
        ::close(fd);
        // Free again for the planter.
        const int before = planted.load();
        ::unlink(name.constData());
        // The count was read before the unlink, so a link planted right after it is counted. Read
        // afterwards, it could already include that link, and the wait for another would run out
        // because the name stays taken.
        ASSERT_TRUE(replanted(before));
    }
    // The planter has to be stopped and joined before the last link is removed, or it would put a
    // new one there.
    stop = true;
    planter.join();
    EXPECT_EQ(bound, rounds);
    KFileUtils::removeName(QFile::decodeName(name));
    EXPECT_TRUE(folder.outsideIsIntact());
}

TEST(KFileUtils, ASocketLeftByABindCutShortIsSweptAtTheNextBindAndNothingElse)
{
    // A process killed between binding at its fresh name and moving the
    // socket to its name leaves a dead socket there.
    SharedFolder folder;
    // Binding creates the socket's file and closing the descriptor does not remove it, which
    // leaves a name that nobody listens on.
    const auto deadSocketAt = [&](const char* name) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address;
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(folder.at(name));
        // The terminating NUL is copied too, hence the + 1. The path must fit into sun_path, which
        // the short names in a temporary folder do.
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()) + 1);
        const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return bound;
    };
    // The pattern is a dot, the socket's name, another dot and seven characters.
    ASSERT_TRUE(deadSocketAt(".daemon.sock.k3x9a0q"));
    // Not what a bind of this name leaves: another name's, a name of another
    // length, and what is no socket.
    for (const char* name : {".other.sock.k3x9a0q", ".daemon.sock.k3x9", "daemon.sock.k3x9a0q"})
        ASSERT_TRUE(deadSocketAt(name)) << name;
    // These two names fit the pattern, with seven characters at the end, but are a plain file and
    // a link. They show that the kind of object is checked as well as its name.
    TestFiles::write(folder.at(".daemon.sock.file000"), "mine");
    ASSERT_TRUE(QFile::link(folder.outsideFile, folder.at(".daemon.sock.link000")));

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QString problem;
    EXPECT_TRUE(KFileUtils::bindSocketOver(fd, folder.at("daemon.sock"), KFileUtils::OwnSocket, &problem))
        << problem.toStdString();
    ::close(fd);
    QStringList left =
        QDir(folder.shared.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    left.sort();
    // Six entries were made, one of them is swept and daemon.sock is added, which leaves six. The
    // list is in sorted order to match the sort above, and the extra parentheses keep its commas
    // from splitting the macro's arguments.
    EXPECT_EQ(left, (QStringList{".daemon.sock.file000", ".daemon.sock.k3x9", ".daemon.sock.link000",
                                 ".other.sock.k3x9a0q", "daemon.sock", "daemon.sock.k3x9a0q"}));
    EXPECT_TRUE(S_ISSOCK(lstatOf(folder.at("daemon.sock")).st_mode));
    EXPECT_TRUE(folder.outsideIsIntact());
}
