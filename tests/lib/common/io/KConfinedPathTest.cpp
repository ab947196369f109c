// Paths below a folder, looked at one name at a time without following a
// link: what the check says of each shape, and folders opened or made along
// such a path, on a small tree with links inside and out.
#include "KConfinedPath.h"

#include "TestFiles.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
/// The text a link holds, as written.
QString linkText(const QString& path)
{
    // readlink adds no terminating zero, so the text is built from the returned size; a target
    // longer than the buffer would be cut. Where there is no link to read, the result is a null
    // string, which QString compares as equal to an empty one.
    char buffer[4096];
    const ssize_t size = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return size < 0 ? QString() : QFile::decodeName(QByteArray(buffer, int(size)));
}

// Every test gets its own tree, since several of them change it. Below "apps" there are a/b,
// a/file, the link "out" to the folder "outside" and the link a/in to a/b; "outside" lies next to
// "apps" and holds x.
class KConfinedPathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        root = work.filePath(QStringLiteral("apps"));
        outside = work.filePath(QStringLiteral("outside"));
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/a/b")));
        ASSERT_TRUE(QDir().mkpath(outside + QStringLiteral("/x")));
        TestFiles::write(root + QStringLiteral("/a/file"), "f");
        // QFile::link takes the target first and the name of the link second.
        ASSERT_TRUE(QFile::link(outside, root + QStringLiteral("/out")));
        // A link that stays inside is still a link on the way.
        ASSERT_TRUE(QFile::link(root + QStringLiteral("/a/b"), root + QStringLiteral("/a/in")));
    }
    // Joins without tidying up, so that "//", "." and ".." reach the calls exactly as a test
    // spells them.
    QString at(const QString& relative) const { return root + QLatin1Char('/') + relative; }

    QTemporaryDir work;
    QString root;
    QString outside;
};
} // namespace

TEST_F(KConfinedPathTest, EachShapeOfPathGetsItsVerdict)
{
    // An empty problem means the path is accepted; "last" says what may stand at its end.
    struct Case
    {
        QString path;
        KConfinedPath::Last last;
        QString problem;
    };
    const KConfinedPath::Last dir = KConfinedPath::DirectoryOrNothing;
    const KConfinedPath::Last link = KConfinedPath::LinkOrNothing;
    // The first name that offends is the one reported: out/x/y names "out", even where anything
    // may stand at the end. A link is accepted only as the last name and only with LinkOrNothing,
    // so "out" passes there while "out/x" does not. An empty name, as in "a//b/", is skipped, but
    // "." and ".." are refused by their spelling and never resolved.
    const Case cases[] = {
        {at(QStringLiteral("a/b")), dir, QString()},
        {at(QStringLiteral("a//b/")), dir, QString()},
        // Nothing there yet: nothing of it can lead elsewhere.
        {at(QStringLiteral("a/new/deeper")), dir, QString()},
        {at(QStringLiteral("out")), dir, at(QStringLiteral("out")) + QStringLiteral(" is a symbolic link")},
        {at(QStringLiteral("out/x")), dir, at(QStringLiteral("out")) + QStringLiteral(" is a symbolic link")},
        {at(QStringLiteral("out/x/y")), KConfinedPath::Anything, at(QStringLiteral("out")) + QStringLiteral(" is a symbolic link")},
        {at(QStringLiteral("a/in/z")), dir, at(QStringLiteral("a/in")) + QStringLiteral(" is a symbolic link")},
        {at(QStringLiteral("out")), link, QString()},
        {at(QStringLiteral("a/nothing")), link, QString()},
        {at(QStringLiteral("a")), link, at(QStringLiteral("a")) + QStringLiteral(" is a directory, not a symbolic link")},
        {at(QStringLiteral("a/file")), link, at(QStringLiteral("a/file")) + QStringLiteral(" is not a symbolic link")},
        {at(QStringLiteral("a/file")), dir, at(QStringLiteral("a/file")) + QStringLiteral(" is not a directory")},
        {at(QStringLiteral("a/file")), KConfinedPath::Anything, QString()},
        {at(QStringLiteral("a/file/x")), dir, at(QStringLiteral("a/file")) + QStringLiteral(" is not a directory")},
        {at(QStringLiteral("a/../../outside/x")), dir, QStringLiteral("it holds the name \"..\"")},
        {at(QStringLiteral("a/./b")), dir, QStringLiteral("it holds the name \".\"")},
        {outside + QStringLiteral("/x"), dir, QStringLiteral("it is not below ") + root},
        // The folder's name as a prefix of another's is not the folder.
        {root + QStringLiteral("2/x"), dir, QStringLiteral("it is not below ") + root},
        {root, dir, QStringLiteral("it names %1 itself").arg(root)},
        {root + QStringLiteral("//"), dir, QStringLiteral("it names %1 itself").arg(root)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KConfinedPath::problem(root, c.path, c.last), c.problem) << c.path.toStdString() << " " << c.last;

    // The folder as configured, with a trailing "/" or a "." in it.
    EXPECT_EQ(KConfinedPath::problem(root + QStringLiteral("/"), at(QStringLiteral("a/b"))), QString());
    EXPECT_EQ(KConfinedPath::problem(work.filePath(QStringLiteral("./apps")), at(QStringLiteral("a/b"))), QString());
    // Here the path repeats the "." in the part that names the folder. It still counts as below
    // the folder, and the message gives the link without the ".". Only a "." after the folder is
    // refused, as in the table.
    EXPECT_EQ(KConfinedPath::problem(work.filePath(QStringLiteral("./apps")), work.filePath(QStringLiteral("./apps/out/x"))),
              work.filePath(QStringLiteral("apps/out")) + QStringLiteral(" is a symbolic link"));
    // A folder that is not there holds nothing; no folder at all holds nothing either.
    EXPECT_EQ(KConfinedPath::problem(work.filePath(QStringLiteral("gone")), work.filePath(QStringLiteral("gone/a"))), QString());
    // An empty folder must not be read as "/" or as the current directory, or paths could count as
    // being below it.
    EXPECT_EQ(KConfinedPath::problem(QString(), at(QStringLiteral("a"))), QStringLiteral("there is no folder for it to be below"));
}

TEST_F(KConfinedPathTest, FoldersAreOpenedAndMadeAlongThePathAndNeverThroughALink)
{
    KConfinedPath::Folder folder;
    QString problem;
    // The names come already split, and false means that nothing is made on the way.
    ASSERT_EQ(KConfinedPath::open(root, {QStringLiteral("a"), QStringLiteral("b")}, false, &folder, &problem),
              KConfinedPath::Opened)
        << problem.toStdString();
    EXPECT_EQ(folder.path(), at(QStringLiteral("a/b")));
    // An absent folder has a result of its own, apart from Refused, so a caller can tell "not
    // there" from "not allowed".
    EXPECT_EQ(KConfinedPath::open(root, {QStringLiteral("a"), QStringLiteral("c")}, false, &folder, &problem),
              KConfinedPath::Missing);
    EXPECT_EQ(problem, at(QStringLiteral("a/c")) + QStringLiteral(" does not exist"));

    // One call makes both missing levels, c and d.
    ASSERT_EQ(KConfinedPath::open(root, {QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("d")}, true, &folder, &problem),
              KConfinedPath::Opened);
    EXPECT_TRUE(QFileInfo(at(QStringLiteral("a/c/d"))).isDir());
    QStringList names;
    KConfinedPath::Folder a;
    ASSERT_EQ(KConfinedPath::open(root, {QStringLiteral("a")}, false, &a, &problem), KConfinedPath::Opened);
    ASSERT_TRUE(a.names(&names));
    // The order of a directory listing is not fixed, so the names are sorted before comparing. "c"
    // is among them from the step above, and "." and ".." are not expected.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("file"), QStringLiteral("in")}));
    struct stat status;
    // look() has to describe the link itself, as lstat does; following it would show the directory
    // a/b.
    ASSERT_TRUE(a.look(QStringLiteral("in"), &status));
    EXPECT_TRUE(S_ISLNK(status.st_mode));

    // Through a link, into a file, or a name that is none: refused, and nothing is made anywhere.
    struct Refusal
    {
        QStringList names;
        QString problem;
    };
    const Refusal refusals[] = {
        {{QStringLiteral("out"), QStringLiteral("made")}, at(QStringLiteral("out")) + QStringLiteral(" is a symbolic link")},
        {{QStringLiteral("a"), QStringLiteral("in"), QStringLiteral("made")}, at(QStringLiteral("a/in")) + QStringLiteral(" is a symbolic link")},
        {{QStringLiteral("a"), QStringLiteral("file"), QStringLiteral("made")}, at(QStringLiteral("a/file")) + QStringLiteral(" is not a directory")},
        {{QStringLiteral("a"), QStringLiteral("..")}, QStringLiteral("\"..\" is no name of a folder in ") + at(QStringLiteral("a"))},
    };
    for (const Refusal& refusal : refusals) {
        // Asked to make folders here, as the checks below that no "made" exists would otherwise
        // prove nothing.
        EXPECT_EQ(KConfinedPath::open(root, refusal.names, true, &folder, &problem), KConfinedPath::Refused)
            << refusal.names.join('/').toStdString();
        EXPECT_EQ(problem, refusal.problem);
    }
    // These are the two places where "made" would turn up if "out" or "a/in" were followed.
    EXPECT_FALSE(QFileInfo::exists(outside + QStringLiteral("/made")));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/a/b/made")));
    EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("x")});

    // A missing folder is made on the way when asked for.
    ASSERT_EQ(KConfinedPath::open(work.filePath(QStringLiteral("fresh")), {QStringLiteral("one")}, true, &folder, &problem),
              KConfinedPath::Opened);
    // The starting folder "fresh" was missing too and is made along with "one".
    EXPECT_TRUE(QFileInfo(work.filePath(QStringLiteral("fresh/one"))).isDir());
    // A relative folder would depend on the current directory of the process, so it is refused
    // even with no names to walk.
    EXPECT_EQ(KConfinedPath::open(QStringLiteral("relative"), {}, true, &folder, &problem), KConfinedPath::Refused);
}

TEST_F(KConfinedPathTest, ALinkIsPutOrRemovedOnlyOverALinkAndInTheFolderThatWasOpened)
{
    // This folder stays open to the end of the test; the last part relies on it standing for the
    // directory itself and not for its path.
    KConfinedPath::Folder b;
    QString problem;
    ASSERT_EQ(KConfinedPath::open(root, {QStringLiteral("a"), QStringLiteral("b")}, false, &b, &problem),
              KConfinedPath::Opened);
    const QString link = at(QStringLiteral("a/b/link"));
    // Nothing has the name yet, and the target need not exist.
    ASSERT_TRUE(b.placeLink(QStringLiteral("/first"), QStringLiteral("link"), &problem)) << problem.toStdString();
    EXPECT_EQ(linkText(link), QStringLiteral("/first"));
    // Written as given, and no fresh name of the replacement is left beside it.
    ASSERT_TRUE(b.placeLink(QStringLiteral("../relative"), QStringLiteral("link"), &problem)) << problem.toStdString();
    EXPECT_EQ(linkText(link), QStringLiteral("../relative"));
    // System makes QDir list links whose target is missing, and Hidden the names that start with a
    // dot. Without them a leftover beside the link could go unseen.
    EXPECT_EQ(QDir(at(QStringLiteral("a/b"))).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("link")});

    // Neither put over nor removed: a directory, a file, a name that is none.
    ASSERT_TRUE(QDir().mkpath(at(QStringLiteral("a/b/dir/inside"))));
    TestFiles::write(at(QStringLiteral("a/b/file")), "kept");
    struct Refusal
    {
        QString name;
        QString problem;
    };
    // Putting and removing refuse with the same words, so one expected text serves both calls.
    const Refusal refusals[] = {
        {QStringLiteral("dir"), at(QStringLiteral("a/b/dir")) + QStringLiteral(" is a directory, not a symbolic link")},
        {QStringLiteral("file"), at(QStringLiteral("a/b/file")) + QStringLiteral(" is not a symbolic link")},
        {QStringLiteral(".."), QStringLiteral("\"..\" is no name of a link in ") + at(QStringLiteral("a/b"))},
    };
    for (const Refusal& refusal : refusals) {
        EXPECT_FALSE(b.placeLink(QStringLiteral("/elsewhere"), refusal.name, &problem)) << refusal.name.toStdString();
        EXPECT_EQ(problem, refusal.problem);
        EXPECT_FALSE(b.removeLink(refusal.name, &problem)) << refusal.name.toStdString();
        EXPECT_EQ(problem, refusal.problem);
    }
    EXPECT_TRUE(QFileInfo(at(QStringLiteral("a/b/dir/inside"))).isDir());
    EXPECT_EQ(TestFiles::read(at(QStringLiteral("a/b/file"))), QByteArray("kept"));
    EXPECT_TRUE(b.removeLink(QStringLiteral("link"), &problem)) << problem.toStdString();
    // Asks for the link itself, because QFileInfo::exists follows it and would say false for a
    // dangling link that is still there.
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    // Removing a link that is not there succeeds, so the call can be repeated.
    EXPECT_TRUE(b.removeLink(QStringLiteral("never-there"), &problem));

    // The folder is exchanged for a link to the outside once it was opened:
    // the link is put and removed in the folder that was opened, never there.
    ASSERT_TRUE(QDir().rename(at(QStringLiteral("a/b")), at(QStringLiteral("a/moved"))));
    ASSERT_TRUE(QFile::link(outside, at(QStringLiteral("a/b"))));
    // A decoy with the same name in the folder that a/b now leads to. If the path were walked
    // again, the calls below would replace and then remove this link.
    ASSERT_TRUE(QFile::link(QStringLiteral("/theirs"), outside + QStringLiteral("/other")));
    ASSERT_TRUE(b.placeLink(QStringLiteral("/mine"), QStringLiteral("other"), &problem)) << problem.toStdString();
    // a/moved is the opened directory under its new name, so the link has to appear here.
    EXPECT_EQ(linkText(at(QStringLiteral("a/moved/other"))), QStringLiteral("/mine"));
    EXPECT_EQ(linkText(outside + QStringLiteral("/other")), QStringLiteral("/theirs"));
    ASSERT_TRUE(b.removeLink(QStringLiteral("other"), &problem)) << problem.toStdString();
    EXPECT_FALSE(QFileInfo(at(QStringLiteral("a/moved/other"))).isSymLink());
    EXPECT_TRUE(QFileInfo(outside + QStringLiteral("/other")).isSymLink());
}

TEST_F(KConfinedPathTest, TheParentOfAPathIsOpenedWithItsLastName)
{
    KConfinedPath::Folder folder;
    QString name;
    QString problem;
    // The last name is split off and only handed back; "c" does not exist, and that is no error.
    ASSERT_EQ(KConfinedPath::openParent(root, at(QStringLiteral("a/b/c")), false, &folder, &name, &problem),
              KConfinedPath::Opened);
    EXPECT_EQ(folder.path(), at(QStringLiteral("a/b")));
    EXPECT_EQ(name, QStringLiteral("c"));
    // Without permission to make folders a missing parent gives Missing; the same call with true
    // makes "new" and succeeds.
    EXPECT_EQ(KConfinedPath::openParent(root, at(QStringLiteral("new/c")), false, &folder, &name, &problem),
              KConfinedPath::Missing);
    ASSERT_EQ(KConfinedPath::openParent(root, at(QStringLiteral("new/c")), true, &folder, &name, &problem),
              KConfinedPath::Opened);
    EXPECT_EQ(folder.path(), at(QStringLiteral("new")));
    // Permission to make folders does not loosen the rule about links on the way.
    EXPECT_EQ(KConfinedPath::openParent(root, at(QStringLiteral("out/c")), true, &folder, &name, &problem),
              KConfinedPath::Refused);
    EXPECT_EQ(problem, at(QStringLiteral("out")) + QStringLiteral(" is a symbolic link"));
    EXPECT_EQ(KConfinedPath::openParent(root, outside + QStringLiteral("/x"), false, &folder, &name, &problem),
              KConfinedPath::Refused);
    EXPECT_EQ(problem, QStringLiteral("it is not below ") + root);
}

TEST_F(KConfinedPathTest, ALinkAtAPathIsRemovedOnlyWhereAWalkWithoutLinksReachesIt)
{
    // Both links point to names that need not exist, so the checks below ask isSymLink and not
    // whether a target is there.
    ASSERT_TRUE(QFile::link(QStringLiteral("/elsewhere"), at(QStringLiteral("a/b/gone"))));
    ASSERT_TRUE(QFile::link(QStringLiteral("/theirs"), outside + QStringLiteral("/kept")));
    QString problem;
    EXPECT_TRUE(KConfinedPath::removeLink(root, at(QStringLiteral("a/b/gone")), &problem)) << problem.toStdString();
    EXPECT_FALSE(QFileInfo(at(QStringLiteral("a/b/gone"))).isSymLink());
    // With no parent folder there can be no link in it, so the goal is already met. The parent
    // must not be made just to look inside, which the next check shows.
    EXPECT_TRUE(KConfinedPath::removeLink(root, at(QStringLiteral("new/gone")), &problem)) << problem.toStdString();
    EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("new"))));

    struct Refusal
    {
        QString path;
        QString problem;
    };
    // out/kept and outside/kept are the same link, reached once through "out" and once by its own
    // path. It is a link and could be removed, so what refuses it is the way to it and not its
    // kind.
    const Refusal refusals[] = {
        {at(QStringLiteral("out/kept")), at(QStringLiteral("out")) + QStringLiteral(" is a symbolic link")},
        {at(QStringLiteral("a/b")), at(QStringLiteral("a/b")) + QStringLiteral(" is a directory, not a symbolic link")},
        {at(QStringLiteral("a/file")), at(QStringLiteral("a/file")) + QStringLiteral(" is not a symbolic link")},
        {outside + QStringLiteral("/kept"), QStringLiteral("it is not below ") + root},
    };
    for (const Refusal& refusal : refusals) {
        // Each path is only judged by its own row; the checks after the loop make sure that no
        // refused call changed the tree.
        EXPECT_FALSE(KConfinedPath::removeLink(root, refusal.path, &problem)) << refusal.path.toStdString();
        EXPECT_EQ(problem, refusal.problem);
    }
    EXPECT_TRUE(QFileInfo(outside + QStringLiteral("/kept")).isSymLink());
    EXPECT_TRUE(QFileInfo(at(QStringLiteral("a/b"))).isDir());
    EXPECT_EQ(TestFiles::read(at(QStringLiteral("a/file"))), QByteArray("f"));
}

TEST_F(KConfinedPathTest, ANameWithANullCharacterIsNoNameAndLeadsNowhere)
{
    // The system takes a name up to its first null character: "..\0x" would
    // be looked at as one name and climb as "..".
    const QString climbing = QStringLiteral("..") + QChar(0) + QStringLiteral("x");
    // Cut at the null character, the two names would climb from "a" to "apps" and on to the folder
    // above it, from where outside/x really exists.
    EXPECT_EQ(KConfinedPath::problem(root, at(QStringLiteral("a/")) + climbing + QLatin1Char('/') + climbing +
                                               QStringLiteral("/outside/x")),
              QStringLiteral("it holds a name with a null character"));
    KConfinedPath::Folder folder;
    QString problem;
    // The same climb with permission to make folders: had it worked, "made" would now be in
    // "outside".
    EXPECT_EQ(KConfinedPath::open(root, {QStringLiteral("a"), climbing, climbing, QStringLiteral("outside"),
                                         QStringLiteral("made")},
                                  true, &folder, &problem),
              KConfinedPath::Refused);
    // The null character is spelled as \0 in the message, so the whole name can be read.
    EXPECT_EQ(problem, QStringLiteral("\"..\\0x\" is no name of a folder in ") + at(QStringLiteral("a")));
    EXPECT_FALSE(QFileInfo::exists(outside + QStringLiteral("/made")));

    KConfinedPath::Folder a;
    ASSERT_EQ(KConfinedPath::open(root, {QStringLiteral("a")}, false, &a, &problem), KConfinedPath::Opened);
    struct stat status;
    // Cut short, the name would be "..", which exists, and the look would succeed.
    EXPECT_FALSE(a.look(climbing, &status));
    EXPECT_FALSE(a.placeLink(QStringLiteral("/elsewhere"), climbing, &problem));
    EXPECT_EQ(problem, QStringLiteral("\"..\\0x\" is no name of a link in ") + at(QStringLiteral("a")));
    // The target gets the same care as the name: the system would store just "/etc", a different
    // target from the one that was passed in.
    EXPECT_FALSE(a.placeLink(QStringLiteral("/etc") + QChar(0) + QStringLiteral("x"), QStringLiteral("link"), &problem));
    EXPECT_EQ(problem, at(QStringLiteral("a/link")) + QStringLiteral(": its target holds a null character"));
    EXPECT_FALSE(QFileInfo(at(QStringLiteral("a/link"))).isSymLink());
    EXPECT_FALSE(a.removeLink(climbing, &problem));
    // The starting folder is checked as well. Cut at the null character it would be the existing
    // root and would open.
    EXPECT_EQ(KConfinedPath::open(root + QChar(0) + QStringLiteral("x"), {}, false, &folder, &problem), KConfinedPath::Refused);
}
