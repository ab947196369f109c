// Package entries of deployment_packages: insert-only save, Base64 logo,
// licence text up to a zero byte, the guarded removal that takes the chunks
// and the package file with it, and the fallback to the package file. The
// file is named by a row the web server's group may write: it is read and
// removed only when the web server's user could do so itself.
#include "DeploymentBytes.h"
#include "DeploymentDbFixture.h"
#include "ForkedChild.h"
#include "KDeplPackageEntry.h"
#include "KSafeSqlQuery.h"
#include "TestFiles.h"
#include "ThrownText.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Provides a user that stands for the web server's, plus helpers that make folders, package files
// and stored entries for it. SetUp hands that user to KDeplPackageEntry as a static setting and
// TearDown clears it, so no test leaves it to the next. Tests that need files of this user, or of
// root beside them, ask withWebUser() or asRoot() and skip themselves, because only root can give
// files to somebody else.
class KDeplPackageEntryTest : public DeploymentDbFixture
{
protected:
    void SetUp() override
    {
        DeploymentDbFixture::SetUp();
        // A fatal failure in the base's SetUp does not end this one by itself.
        if (HasFatalFailure())
            return;
        // Root plays the daemon and gives the files to www-data; another
        // user stands for the web server's user itself.
        if (const passwd* user = ::geteuid() == 0 ? ::getpwnam("www-data") : ::getpwuid(::geteuid())) {
            // Without a www-data account the lookup gives null and both ids stay 0, which
            // withWebUser() reads as no such user.
            webUid = user->pw_uid;
            webGid = user->pw_gid;
        }
        KDeplPackageEntry::setWebServerUser(webUid, webGid);
    }
    void TearDown() override
    {
        // 0 stands for no known user. The setting is static and would otherwise outlive the test.
        KDeplPackageEntry::setWebServerUser(0, 0);
        DeploymentDbFixture::TearDown();
    }
    /// Whether files of the web server's user can be made.
    bool withWebUser() const { return webUid != 0; }
    /// Whether root's files can be made beside them as well.
    bool asRoot() const { return withWebUser() && ::geteuid() == 0; }

    /// A folder below the installation with that owner, group and mode.
    QString folder(const QString& relative, uid_t owner, gid_t group, mode_t mode)
    {
        const QString path = install.path(relative);
        EXPECT_TRUE(QDir().mkpath(path));
        EXPECT_EQ(::chown(QFile::encodeName(path).constData(), owner, group), 0);
        // Set explicitly, because mkpath() is subject to the umask and cannot give a mode such as
        // 01777. Parent folders made on the way keep their default owner and mode.
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        return path;
    }
    /// A file of the web server's user (mode 0600) at `path`.
    QString webFile(const QString& path, const QByteArray& bytes)
    {
        TestFiles::write(path, bytes);
        EXPECT_EQ(::chown(QFile::encodeName(path).constData(), webUid, webGid), 0);
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
        return path;
    }
    /// The GUI's package file: the web server's user's, in a folder of its own.
    QString packageFile(const QByteArray& bytes)
    {
        // The web server's user owns both the folder and the file, so reading and removing are
        // both allowed. The name is fixed: a second call in one test overwrites the first file.
        return webFile(folder(QStringLiteral("var/gui"), webUid, webGid, 0755) + QStringLiteral("/shop.kpk"), bytes);
    }
    /// What getPackageData throws for an entry of `path`, read in a child
    /// process so that a read that waits fails the test instead of holding it.
    QString readRefusal(const QString& path)
    {
        // The child is forked from the test, so it inherits the web server's user set at that
        // moment. It reports over its standard output, where <read> means that nothing was thrown.
        const ForkedChild::Result result = ForkedChild::run(
            [&] {
                KDeplPackageEntry entry;
                entry.path = path;
                const QString text = thrownText([&] { entry.getPackageData(); });
                std::fputs(text.isNull() ? "<read>" : text.toUtf8().constData(), stdout);
                return 0;
            },
            30000);
        EXPECT_EQ(result.exitCode, 0) << result.err.constData();
        return QString::fromUtf8(result.out);
    }

    uid_t webUid = 0;
    gid_t webGid = 0;
    KDeplPackageEntry stored(const QString& path = QString())
    {
        // Gives an entry with a row and an id but no chunks; tests that need stored bytes add them
        // with savePackageData().
        KDeplPackageEntry entry;
        entry.path = path;
        entry.name = QStringLiteral("Shop");
        entry.version = QStringLiteral("1.0");
        entry.save(conn);
        return entry;
    }

    // The count comes back as text, which is why the tests compare it with strings such as "1".
    QString count(const char* table) { return value(QStringLiteral("select count(*) from %1").arg(QLatin1String(table))); }
};
} // namespace

TEST_F(KDeplPackageEntryTest, SaveInsertsANewEntryOnceAndTakesItsId)
{
    KDeplPackageEntry entry;
    entry.path = QStringLiteral("/p/shop.kpk");
    entry.name = QStringLiteral("Shöp ✓");
    entry.version = QStringLiteral("2.1");
    entry.package_descriptor = QStringLiteral("<package/>");
    entry.save(conn);
    ASSERT_NE(entry.package_id, -1);
    // The save hands the new id on to the package data as well; without it savePackageData() would
    // refuse to run.
    EXPECT_EQ(entry.package_data._packageId, entry.package_id);
    EXPECT_EQ(value(QStringLiteral("select max(package_id) from deployment_packages")), QString::number(entry.package_id));

    // A stored entry is never rewritten.
    entry.name = QStringLiteral("Other");
    entry.save(conn);
    EXPECT_EQ(count("deployment_packages"), "1");
    // The row still has the first name, so the second save wrote nothing. The non-ASCII letters
    // came through unchanged.
    EXPECT_EQ(rows(QStringLiteral("select path, name, version, package_descriptor, logo from deployment_packages")),
              (QList<QStringList>{{"/p/shop.kpk", "Shöp ✓", "2.1", "<package/>", ""}}));

    // There is no row 9, yet nothing is inserted: the id alone decides whether an entry counts as
    // stored.
    KDeplPackageEntry nine;
    nine.package_id = 9;
    nine.save(conn);
    EXPECT_EQ(count("deployment_packages"), "1");
}

TEST_F(KDeplPackageEntryTest, LogoLicenceAndNameSurviveTheirColumns)
{
    KDeplPackageEntry entry;
    // Binary bytes that a text column could not hold as they are; in Base64 the 3000 bytes become
    // 4000 characters.
    entry.logo = deploymentBytes(3000, 5);
    // The length is passed because the constructor would otherwise stop at the zero byte: 7
    // characters, the zero and 11 more make 19. Only the 7 before the zero come back.
    entry.eula = QByteArray("I agree\0hidden tail", 19);
    entry.name = QStringLiteral("Näme");
    entry.save(conn);
    // Written by SQL, so the load is checked on a column value that did not come from this entry's
    // save.
    exec(QStringLiteral("update deployment_packages set monitor_rules = 'rules' where package_id = %1").arg(entry.package_id));

    KDeplPackageEntry back;
    back.package_id = entry.package_id;
    back.load(conn);
    EXPECT_TRUE(back.logo == entry.logo);
    EXPECT_EQ(back.eula, QByteArrayLiteral("I agree"));
    EXPECT_EQ(back.name, QStringLiteral("Näme"));
    EXPECT_EQ(back.monitor_rules, QByteArrayLiteral("rules"));
    EXPECT_EQ(back.package_data._packageId, entry.package_id);
    // Loading an entry prepares the package data with its id but does not fetch the bytes; that is
    // left to fillPackageData().
    EXPECT_TRUE(back.package_data._data.isNull());
    EXPECT_EQ(value(QStringLiteral("select logo from deployment_packages")), QString::fromLatin1(entry.logo.toBase64()));
}

TEST_F(KDeplPackageEntryTest, LoadAndPackageDataRefuseWhatIsNotThere)
{
    KDeplPackageEntry entry;
    EXPECT_EQ(thrownText([&] { entry.load(conn); }), QStringLiteral("Invalid package id (-1)"));
    EXPECT_EQ(thrownText([&] { entry.fillPackageData(conn); }), QStringLiteral("Invalid package id (-1)"));
    EXPECT_EQ(thrownText([&] { entry.savePackageData(conn); }), QStringLiteral("Invalid package id (-1)"));
    // Any id but -1 passes the first check, so the load now gets as far as the search and fails on
    // the missing row.
    entry.package_id = 42;
    EXPECT_EQ(thrownText([&] { entry.load(conn); }), QStringLiteral("No package found for id 42"));
    KDeplPackageEntry noData;
    // Setting the entry's id by hand does not reach the package data, which keeps its own -1.
    // Hence the second, different message; save() and load() set both ids.
    noData.package_id = 42;
    EXPECT_EQ(thrownText([&] { noData.fillPackageData(conn); }),
              QStringLiteral("Invalid package id (-1) in package data"));
    EXPECT_EQ(thrownText([&] { noData.savePackageData(conn); }),
              QStringLiteral("Invalid package id (-1) in package data"));


    // No connection: nothing is read, written or thrown.
    KDeplPackageEntry offline;
    offline.load(KDbConnectionPtr());
    offline.save(KDbConnectionPtr());
    offline.remove(KDbConnectionPtr());
    // The entry was not inserted, so it got no id either.
    EXPECT_EQ(offline.package_id, -1);
    EXPECT_EQ(count("deployment_packages"), "0");
}

TEST_F(KDeplPackageEntryTest, StoredBytesComeFirstThenThePackageFile)
{
    if (!withWebUser())
        GTEST_SKIP() << "needs the web server's user www-data";
    const QByteArray fileBytes = deploymentBytes(2000, 1);
    // The entry has a path but no chunks, so at first the file is the only source of the bytes.
    KDeplPackageEntry entry = stored(packageFile(fileBytes));

    // No chunks: the data stays null, so the file is read.
    entry.fillPackageData(conn);
    // Null is the sign that nothing was stored, and it makes getPackageData() turn to the file.
    EXPECT_TRUE(entry.package_data._data.isNull());
    EXPECT_TRUE(entry.getPackageData()._data == fileBytes);
    EXPECT_EQ(log.linesWith(QStringLiteral("Reading package file")).size(), 1);

    // Stored chunks win over the file; loaded bytes are not read again.
    const QByteArray dbBytes = deploymentBytes(1500, 2);
    entry.package_data._data = dbBytes;
    entry.savePackageData(conn);
    KDeplPackageEntry again;
    again.package_id = entry.package_id;
    again.load(conn);
    again.fillPackageData(conn);
    // With the file gone, any attempt to read it would fail, so the stored bytes must have been
    // used.
    QFile::remove(again.path);
    EXPECT_TRUE(again.getPackageData()._data == dbBytes);

    // No path: the (empty) data as it is, nothing read.
    KDeplPackageEntry noPath;
    EXPECT_TRUE(noPath.getPackageData()._data.isNull());
}

TEST_F(KDeplPackageEntryTest, RemoveWaitsForTheLastDescriptor)
{
    if (!withWebUser())
        GTEST_SKIP() << "needs the web server's user www-data";
    const QString path = packageFile("archive");
    KDeplPackageEntry entry = stored(path);
    // 100 bytes fit into one chunk, hence the count of 1 below.
    entry.package_data._data = deploymentBytes(100, 3);
    entry.savePackageData(conn);
    // A descriptor that names the package. While it exists, remove() leaves the package row, the
    // chunks and the file alone.
    exec(QStringLiteral("insert into deployment_tasks_descriptors (package_id) values (%1)").arg(entry.package_id));

    entry.remove(conn);
    EXPECT_EQ(count("deployment_packages"), "1");
    EXPECT_EQ(count("deployment_package_data"), "1");
    EXPECT_TRUE(QFile::exists(path));

    exec(QStringLiteral("delete from deployment_tasks_descriptors"));
    // The same record works for the second try, as the refused removal left its id and path in
    // place.
    entry.remove(conn);
    EXPECT_EQ(count("deployment_packages"), "0");
    EXPECT_EQ(count("deployment_package_data"), "0");
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(log.linesWith(QStringLiteral("Removing package file %1").arg(path)).size(), 1);

    // Without a path no file is touched; a file already gone is no error.
    KDeplPackageEntry noPath = stored();
    noPath.remove(conn);
    // The path names a file that was not created; the row must go all the same.
    KDeplPackageEntry gone = stored(install.path(QStringLiteral("var/apps/gone.kpk")));
    gone.remove(conn);
    EXPECT_EQ(count("deployment_packages"), "0");
}

namespace
{
/// What stands at `path`, links not followed: type and mode, owner, and the
/// bytes or the link's target.
QString stateOf(const QString& path)
{
    struct stat info;
    // lstat describes a link itself; stat would describe its target and hide a changed link.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("nothing");
    // The mode is in octal with the type bits in front: a plain root file of mode 0600 containing
    // "ab" gives "100600 0 6162".
    QString state = QStringLiteral("%1 %2").arg(info.st_mode, 0, 8).arg(info.st_uid);
    // Only plain files are opened for their bytes. Opening a FIFO to read would wait for a writer.
    if (S_ISLNK(info.st_mode))
        state += QStringLiteral(" -> ") + QFile::symLinkTarget(path);
    else if (S_ISREG(info.st_mode))
        state += QLatin1Char(' ') + QString::fromLatin1(TestFiles::read(path).toHex());
    return state;
}
} // namespace

TEST_F(KDeplPackageEntryTest, APackageFileTheWebServersUserCouldNotReadOrRemoveStaysAsItWas)
{
    if (!asRoot())
        GTEST_SKIP() << "needs root and the web server's user www-data";
    QTemporaryDir outsideDir;
    ASSERT_TRUE(outsideDir.isValid());
    // Stands outside the installation and belongs to root; it is the target of the link below and
    // must stay as it is.
    const QString secret = TestFiles::write(outsideDir.filePath(QStringLiteral("secret")), "root's");
    ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0600), 0);
    // The web server's user may change this folder, so refusals for files in it come from the file
    // itself.
    const QString gui = folder(QStringLiteral("var/gui"), webUid, webGid, 0755);
    // Here the folder is the obstacle: others may enter and read it, but only root may remove
    // files from it.
    const QString rootFolder = folder(QStringLiteral("var/root"), 0, 0, 0755);

    const QString notPlain = QStringLiteral("It is not a plain file of the web server's user");
    struct Case
    {
        const char* name;
        // Called inside the loop, so each file is made just before its own case runs.
        std::function<QString()> make;
        /// Why the read is refused; empty: it is read.
        QString readReason;
        // Set in every case, since none of these files may be removed, not even the one that may
        // be read.
        QString removeReason;
        // False clears the web server's user for this case, although the file itself belongs to
        // that user.
        bool webUserKnown;
    };
    const Case cases[] = {
        {"a root 0600 file",
         [&] {
             // The folder's rights alone would let the web server's user delete this file. It
             // stays because the file belongs to root.
             const QString path = TestFiles::write(gui + QStringLiteral("/root.kpk"), "root's package");
             EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
             return path;
         },
         notPlain, notPlain, true},
        {"a link of the web server's user to a root file",
         [&] {
             const QString path = gui + QStringLiteral("/link.kpk");
             EXPECT_TRUE(QFile::link(secret, path));
             // lchown changes the owner of the link; chown would follow it and give away the
             // secret file.
             EXPECT_EQ(::lchown(QFile::encodeName(path).constData(), webUid, webGid), 0);
             return path;
         },
         QStringLiteral("It is a symbolic link, which is not followed"),
         QStringLiteral("It is a symbolic link, which is not followed"), true},
        {"a FIFO of the web server's user",
         [&] {
             const QString path = gui + QStringLiteral("/fifo.kpk");
             // Opening this to read would block as long as nobody writes, which is the reason why
             // reads run in a child process.
             EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0666), 0);
             EXPECT_EQ(::chown(QFile::encodeName(path).constData(), webUid, webGid), 0);
             return path;
         },
         notPlain, notPlain, true},
        {"a file of the web server's user in a root folder",
         [&] { return webFile(rootFolder + QStringLiteral("/web.kpk"), "web package"); }, QString(),
         QStringLiteral("Its folder is not one the web server's user may change"), true},
        {"a missing file", [&] { return gui + QStringLiteral("/none.kpk"); },
         QStringLiteral("No such file or directory"), QStringLiteral("No such file or directory"), true},
        {"a file of the web server's user, that user not known",
         [&] { return webFile(gui + QStringLiteral("/unknown.kpk"), "web package"); },
         QStringLiteral("No web server's user is known"), QStringLiteral("No web server's user is known"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = c.make();
        // Taken after the file is made and before anything is tried, as the state that read and
        // removal must leave behind.
        const QString before = stateOf(path);
        const QString secretBefore = stateOf(secret);
        // Has to be set before the read, because the child takes the setting over when it is
        // forked.
        KDeplPackageEntry::setWebServerUser(c.webUserKnown ? webUid : 0, c.webUserKnown ? webGid : 0);

        const QString read = readRefusal(path);
        if (c.readReason.isEmpty())
            EXPECT_EQ(read.toStdString(), "<read>");
        else
            EXPECT_EQ(read.toStdString(),
                      QStringLiteral("Cannot open package file %1. %2").arg(path, c.readReason).toStdString());

        KDeplPackageEntry entry = stored(path);
        entry.remove(conn);
        KDeplPackageEntry::setWebServerUser(webUid, webGid);
        // Refusing the file does not hold up the rest: the row goes although the file stays.
        EXPECT_EQ(count("deployment_packages"), "0");
        EXPECT_EQ(stateOf(path).toStdString(), before.toStdString());
        // The link case is the critical one: neither reading nor removing may reach through to its
        // target.
        EXPECT_EQ(stateOf(secret).toStdString(), secretBefore.toStdString());
        // The path is part of the text and differs in each case, so lines from earlier cases do
        // not count.
        EXPECT_EQ(log.linesWith(QStringLiteral("Not removing package file %1. %2").arg(path, c.removeReason)).size(), 1)
            << log.text().toStdString();
    }
}

TEST_F(KDeplPackageEntryTest, AFileOfTheWebServersUserGoesFromAFolderThatUserMayChange)
{
    if (!asRoot())
        GTEST_SKIP() << "needs root and the web server's user www-data";
    struct Case
    {
        bool webOwner;
        bool webGroup;
        mode_t mode;
        bool removed;
    };
    // The rights come from the one set of bits that applies to the user. 0755 lets the owner write
    // and 0770 the group. With 01777 everybody may write, and the sticky bit still lets a file's
    // owner remove it. 0750 gives the group no write permission, so the file stays.
    const Case cases[] = {
        {true, true, 0755, true},
        {false, true, 0770, true},
        {false, false, 01777, true},
        {false, true, 0750, false},
        // The owner's bits decide for the owner, whatever the others' say.
        {true, false, 0577, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("folder mode %1").arg(c.mode, 0, 8).toStdString());
        // A new folder for each case, var/f1 to var/f5, so owners and modes do not mix.
        const QString dir =
            folder(QStringLiteral("var/f%1").arg(++i), c.webOwner ? webUid : 0, c.webGroup ? webGid : 0, c.mode);
        // The file is one the user may read and owns in every case, so the folder alone decides.
        const QString path = webFile(dir + QStringLiteral("/shop.kpk"), "package");
        KDeplPackageEntry entry = stored(path);
        entry.remove(conn);
        EXPECT_EQ(QFileInfo::exists(path), !c.removed);
        // A file that stays must be explained by exactly one line giving the folder as the reason;
        // a removed file must have none.
        EXPECT_EQ(log.linesWith(QStringLiteral("Not removing package file %1. Its folder is not one the web server's "
                                               "user may change").arg(path)).size(),
                  c.removed ? 0 : 1);
    }
}

TEST_F(KDeplPackageEntryTest, CreateFromQueryReadsAJoinedRow)
{
    // The path need not exist: this test reads columns and does not open the file.
    KDeplPackageEntry entry = stored(QStringLiteral("/p/a.kpk"));
    entry.logo = QByteArrayLiteral("unused");
    exec(QStringLiteral("insert into deployment_tasks_descriptors (package_id, base_url) values (%1, 'http://h/')")
             .arg(entry.package_id));
    KSafeSqlQuery query(conn->getDatabase(), true);
    // The descriptor's columns stand beside the package's, and both tables have a package_id, so
    // the reader has to cope with a name that occurs twice.
    query.exec(QStringLiteral("select deployment_tasks_descriptors.*, deployment_packages.* from "
                              "deployment_tasks_descriptors left join deployment_packages on "
                              "deployment_packages.package_id = deployment_tasks_descriptors.package_id"));
    ASSERT_TRUE(query.next());
    KDeplPackageEntry joined;
    joined.createFromQuery(query);
    // The id goes to the package data alone; the entry's own id stays unset, so the joined record
    // does not count as stored.
    EXPECT_EQ(joined.package_id, -1);
    EXPECT_EQ(joined.package_data._packageId, entry.package_id);
    EXPECT_EQ(joined.path, QStringLiteral("/p/a.kpk"));
    EXPECT_EQ(joined.name, QStringLiteral("Shop"));
    EXPECT_EQ(joined.version, QStringLiteral("1.0"));
}
