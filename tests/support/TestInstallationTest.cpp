// Fresh installation trees for the tests.
#include "TestInstallation.h"

#include <QtCore/QDir>

#include <gtest/gtest.h>

TEST(TestInstallation, LaysOutTheInstallationTree)
{
    TestInstallation inst;
    for (const char* dir : {"etc", "etc/conf.d", "var/db", "var/log", "tmp", "share", "bin", "lib"})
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

