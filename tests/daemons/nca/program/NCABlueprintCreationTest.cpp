// The daemon's blueprint creation where the program test does not reach:
// when it stands aside, and the copy of the editable files.
#include "NCATestDaemon.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KException.h"
#include "NCAFiles.h"
#include "TestSqlScript.h"

namespace
{
// The connection stays open through each test, so what doCreateBlueprintIfNeeded() and
// doCopyFilesContentToDb() write can be read back through it with stored().
class NCABlueprintCreationTest : public NCADaemonFixture
{
protected:
    void SetUp() override
    {
        NCADaemonFixture::SetUp();
        // A fatal assertion in the base SetUp() only returns from that function, so without this
        // check the set-up would go on with a half-built installation.
        if (HasFatalFailure())
            return;
        loadConfig();
        ASSERT_TRUE(db.initSqlite(install.path(QStringLiteral("var/db/nca.db")), QString()));
        conn = db.getTemporaryConnection();
        ASSERT_TRUE(conn);
        QSqlDatabase handle = conn->getDatabase();
        QString error;
        ASSERT_TRUE(
            TestSqlScript::run(handle, install.path(QStringLiteral("share/nca_sqlite_create_schema.sql")), &error))
            << error.toStdString();
    }
    void TearDown() override
    {
        // The member would otherwise hold its connection until the fixture object is destroyed,
        // which is after the base TearDown() has run.
        conn = KDbConnectionPtr();
        NCADaemonFixture::TearDown();
    }
    QStringList stored(const QString& name)
    {
        NCAFiles file(name);
        file.load(conn);
        return file._lines;
    }

    KDb db;
    KDbConnectionPtr conn;
};

TEST_F(NCABlueprintCreationTest, NothingIsCreatedWhileAJoinIsPendingOrWithoutAnActivePhp)
{
    // The version is a usable one here, so only the pending join can cause the refusal. The next
    // call clears the flag and passes an empty version instead.
    nca->_placeJoinClusterTask = true;
    EXPECT_FALSE(nca->doCreateBlueprintIfNeeded(conn, QStringLiteral("8.2")));
    nca->_placeJoinClusterTask = false;
    EXPECT_FALSE(nca->doCreateBlueprintIfNeeded(conn, QString()));
    EXPECT_TRUE(log().contains(QStringLiteral("No active PHP version: the blueprint is not created")));
    EXPECT_FALSE(log().contains(QStringLiteral("Creating blueprint")));
    EXPECT_TRUE(stored(QStringLiteral("functions")).isEmpty());
    EXPECT_FALSE(conn->isInTransaction());
}

TEST_F(NCABlueprintCreationTest, EditableFilesAreCopiedOnceAndAMissingOneFailsThePass)
{
    // The explicit length carries the zero byte into the file: 6 + 11 + 5 bytes of text, the zero,
    // then "hid". The stored lines must come out trimmed and end at the zero.
    install.writeFile(QStringLiteral("etc/functions.txt"), QByteArray("first\n  second  \nthird\0hidden", 26));
    NCA::doCopyFilesContentToDb(conn, *NCA::_config);
    EXPECT_EQ(stored(QStringLiteral("functions")),
              (QStringList{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")}));
    for (const char* name : {"kovo_privacy_functions", "kovo_privacy_regex", "kovo_privacy_keys"}) {
        NCAFiles expected;
        // The expected lines go through setContent() as well, so this compares the copy with the
        // file on disk without repeating the parsing rules here.
        expected.setContent(QString::fromLatin1(install.readFile(QStringLiteral("etc/%1.txt").arg(QLatin1String(name)))));
        EXPECT_EQ(stored(QLatin1String(name)), expected._lines) << name;
    }

    // A file already in the database is left as stored, even when the disk differs.
    install.writeFile(QStringLiteral("etc/functions.txt"), "changed\n");
    NCA::doCopyFilesContentToDb(conn, *NCA::_config);
    EXPECT_EQ(stored(QStringLiteral("functions")).value(0), QStringLiteral("first"));

    // A file with no rows that cannot be read fails the pass.
    NCAFiles empty(QStringLiteral("kovo_privacy_keys"));
    // Updating from an object without lines leaves no rows for this name, which makes the next
    // pass turn to the disk again.
    empty.update(conn);
    ASSERT_TRUE(stored(QStringLiteral("kovo_privacy_keys")).isEmpty());
    QFile::remove(install.path(QStringLiteral("etc/kovo_privacy_keys.txt")));
    try {
        NCA::doCopyFilesContentToDb(conn, *NCA::_config);
        ADD_FAILURE() << "no exception";
    } catch (const KException& e) {
        EXPECT_TRUE(QString::fromLatin1(e.what()).startsWith(
            QStringLiteral("Error while opening file %1").arg(install.path(QStringLiteral("etc/kovo_privacy_keys.txt")))))
            << e.what();
    }
}

} // namespace
