// The table of the installation's database files: one entry for each
// database KovoDB names, scripts the installation ships, the owner, group and
// mode a fresh file gets; and the install step, which cannot call it, makes
// its databases from the same scripts in the same mode.
#include "KovoDB.h"
#include "KovoDbFiles.h"
#include "TestFiles.h"
#include "TestInstallation.h"

#include <gtest/gtest.h>

#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
QStringList kovoDbNames()
{
    QStringList names;
    for (int name = KovoDB::DEPLOYMENT; name <= KovoDB::PAGECACHE_PURGE_RULES; ++name) {
        const QString file = KovoDB::getSqliteDbFileName(KovoDB::DB_NAME(name));
        if (!names.contains(file))
            names << file;
    }
    return names;
}

TEST(KovoDbFilesTest, EveryDatabaseHasItsEntryAndTheScriptsTheInstallationShips)
{
    QStringList inTable;
    for (const KovoDbFiles::File& file : KovoDbFiles::all())
        inTable << file.name;
    QStringList named = kovoDbNames();
    std::sort(inTable.begin(), inTable.end());
    std::sort(named.begin(), named.end());
    EXPECT_EQ(inTable, named);
    // Those with no script in share/: the node makes none of them.
    QStringList unshipped;
    for (const KovoDbFiles::File& file : KovoDbFiles::all()) {
        EXPECT_EQ(file.mode, mode_t(0660)) << file.name.toStdString();
        for (const QString& script : file.scripts)
            if (!QFileInfo::exists(TestInstallation::sourceDir() + QStringLiteral("/dist/share/") + script))
                unshipped << script;
        if (file.scripts.isEmpty())
            unshipped << file.name;
    }
    EXPECT_EQ(unshipped, (QStringList{QStringLiteral("geo.db"), QStringLiteral("gui_sqlite_create_database.sql"),
                                      QStringLiteral("gui_sqlite_acl_fixtures.sql"),
                                      QStringLiteral("statsd_sqlite_create_database.sql")}));
    EXPECT_EQ(KovoDbFiles::find(QStringLiteral("nca.db-journal")), nullptr);
}

TEST(KovoDbFilesTest, AFreshFileIsTheMakersOrTheWebServersAsItsReadersNeed)
{
    const struct
    {
        const char* name;
        int webUid;
        int webGid;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"nca.db", 33, 33, 1000, 100},
        {"jobqueue.db", 33, 33, 1000, 100},
        // The GUI and the issues module read these through the web server's group.
        {"deployment.db", 33, 34, 1000, 34},
        {"monitor.db", 33, 34, 1000, 34},
        {"calltrace.db", 0, 34, 1000, 34},
        {"monitor.db", 0, 0, 1000, 100},
        // The web server's processes write these.
        {"reqbar.db", 33, 34, 33, 34},
        {"urlscope.db", 33, 34, 33, 34},
        // Its user only with its group.
        {"reqbar.db", 33, 0, 1000, 100},
        {"urlscope.db", 0, 34, 1000, 100},
        {"no such.db", 33, 34, 1000, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.webUid) + ":" + std::to_string(c.webGid));
        const KovoDbFiles::Form form = KovoDbFiles::freshForm(QLatin1String(c.name), 1000, 100, c.webUid, c.webGid);
        EXPECT_EQ(form.uid, c.uid);
        EXPECT_EQ(form.gid, c.gid);
        EXPECT_EQ(form.mode, mode_t(0660));
    }
    // A maker that keeps its own ids.
    const KovoDbFiles::Form kept = KovoDbFiles::freshForm(QStringLiteral("monitor.db"), uid_t(-1), gid_t(-1), 0, 0);
    EXPECT_EQ(kept.uid, uid_t(-1));
    EXPECT_EQ(kept.gid, gid_t(-1));
}

// The install step's own lists of scripts, read from its cmake files: the
// table's, in the same order; the files it makes have the table's mode and
// are the installer's.
TEST(KovoDbFilesTest, TheInstallStepMakesItsDatabasesAsTheTableSays)
{
    const QString node = QString::fromUtf8(TestFiles::read(TestInstallation::sourceDir() + "/cmake/KovoInstallNode.cmake"));
    const QRegularExpression call(QStringLiteral("^_kovo_create_database\\(([^)]*)\\)"),
                                  QRegularExpression::MultilineOption);
    QStringList made;
    for (auto match = call.globalMatch(node); match.hasNext();) {
        QStringList words = match.next().captured(1).simplified().split(QLatin1Char(' '));
        const QString name = words.takeFirst();
        made << name;
        ASSERT_NE(KovoDbFiles::find(name), nullptr) << name.toStdString();
        EXPECT_EQ(words, KovoDbFiles::find(name)->scripts) << name.toStdString();
    }
    EXPECT_EQ(made, (QStringList{QStringLiteral("nca.db"), QStringLiteral("statistics.db")}));
    const QString tree = QString::fromUtf8(TestFiles::read(TestInstallation::sourceDir() + "/cmake/KovoInstallTree.cmake"));
    const QRegularExpression purge(QStringLiteral("dist/share/([a-z_]+\\.sql)\"\\s+RESULT_VARIABLE _purge_rc"));
    EXPECT_EQ(QStringList{purge.match(tree).captured(1)}, KovoDbFiles::find(QStringLiteral("pagecache_purge.db"))->scripts);

    TestInstallation install;
    ASSERT_TRUE(install.isValid());
    QString error;
    ASSERT_TRUE(install.runInstallScript(QStringLiteral("KovoInstallNode.cmake"), &error)) << error.toStdString();
    for (const char* name : {"nca.db", "statistics.db", "pagecache_purge.db"}) {
        struct stat status = {};
        ASSERT_EQ(::lstat(QFile::encodeName(install.path(QStringLiteral("var/db/")) + name).constData(), &status), 0)
            << name;
        const KovoDbFiles::Form form = KovoDbFiles::freshForm(QLatin1String(name), ::geteuid(), ::getegid(), 33, 33);
        EXPECT_EQ(status.st_mode & 07777, form.mode) << name;
        EXPECT_EQ(status.st_uid, form.uid) << name;
        EXPECT_EQ(status.st_gid, form.gid) << name;
    }
}
} // namespace
