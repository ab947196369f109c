// The apd program on a cluster schema of the private MariaDB server, named
// in kovo_database.ini: it runs without a SQLite file and stops cleanly.
#include "ApdProcess.h"
#include "MariaDbIni.h"

#include <QtCore/QFileInfo>

using namespace ApdTest;

TEST(ApdBinaryMariaDb, RunsOnTheClusterSchemaAndCreatesNoSqliteFile)
{
    TestMariaDb maria;
    ASSERT_TRUE(maria.isAvailable()) << "the MariaDb fixture did not start";
    ApdProcess apd;
    apd._install.writeFile(QStringLiteral("etc/kovo_database.ini"), mariaDbIni(maria));
    QProcess* process = apd.startRunning();
    const QString log = apd.log();
    EXPECT_TRUE(log.contains(QStringLiteral("Database type:          : QMYSQL"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Database schema         : %1").arg(maria.database())));
    if (!maria.password().isEmpty()) {
        EXPECT_FALSE(log.contains(QStringLiteral(": ") + maria.password()));
    }
    EXPECT_FALSE(QFileInfo::exists(apd.path(QStringLiteral("var/db/deployment.db"))));
    EXPECT_EQ(ApdProcess::stop(process, SIGTERM), 0);
    EXPECT_TRUE(apd.log().contains(QStringLiteral("exit() is called with exit code: 0")));
}
