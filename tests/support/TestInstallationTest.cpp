// Fresh installation trees for the tests.
#include "TestInstallation.h"

#include <QtCore/QDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(TestInstallation, LaysOutTheInstallationTree)
{
    TestInstallation inst;
    for (const char* dir : {"etc", "etc/conf.d", "var/db", "var/log", "var/url_scope", "tmp", "tmp/stats", "share", "bin",
                            "lib"})
        EXPECT_TRUE(QDir(inst.path(QString::fromLatin1(dir))).exists()) << dir;

    const QByteArray globals = inst.readFile(QStringLiteral("etc/KovoGlobalDirectives.ini"));
    EXPECT_TRUE(globals.contains("kovo.install_dir=" + inst.root().toUtf8() + "\n"));
    EXPECT_FALSE(globals.contains("@KOVO_INSTALL_DIR@"));
    EXPECT_TRUE(inst.readFile(QStringLiteral("etc/kovo_database.ini")).contains("kovo.database.type=SQLITE\n"));
}

TEST(TestInstallation, EachTreeIsFresh)
{
    TestInstallation a;
    TestInstallation b;
    EXPECT_NE(a.root(), b.root());
    a.writeFile(QStringLiteral("etc/x.ini"), "a=1\n");
    EXPECT_TRUE(b.readFile(QStringLiteral("etc/x.ini")).isEmpty());
}


TEST(TestInstallation, TheDatabaseSettingsAreReadableByOwnerAndGroupOnly)
{
    TestInstallation inst;
    const QByteArray path = QFile::encodeName(inst.path(QStringLiteral("etc/kovo_database.ini")));
    const auto mode = [&] {
        struct stat st;
        return ::stat(path.constData(), &st) == 0 ? st.st_mode & 07777 : 07777;
    };
    EXPECT_EQ(mode(), 0640u);

    // An install over a tree whose file others can read keeps its content and tightens it.
    inst.writeFile(QStringLiteral("etc/kovo_database.ini"), "kovo.database.password=kept\n");
    ASSERT_EQ(::chmod(path.constData(), 0644), 0);
    QString error;
    ASSERT_TRUE(inst.runInstallScript(QStringLiteral("KovoInstallTree.cmake"), &error)) << error.toStdString();
    EXPECT_EQ(mode(), 0640u);
    EXPECT_EQ(inst.readFile(QStringLiteral("etc/kovo_database.ini")), QByteArray("kovo.database.password=kept\n"));
}
