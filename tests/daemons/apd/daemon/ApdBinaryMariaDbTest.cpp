// The apd program on a cluster schema of the private MariaDB server, named
// in kovo_database.ini: it runs there, keeps the deployment information in
// the node's own SQLite file, and stops cleanly.
#include "ApdProcess.h"
#include "MariaDbIni.h"
#include "TestSqlScript.h"

#include <QtCore/QFileInfo>

using namespace ApdTest;

TEST(ApdBinaryMariaDb, RunsOnTheClusterSchemaAndGivesTheNodesOwnFileItsInformationTables)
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
    // The information the workers map requests with is the node's own,
    // also in a cluster: its tables are there before the first deployment.
    QString error;
    EXPECT_TRUE(TestSqlScript::execOnSqliteFile(apd.path(QStringLiteral("var/db/deployment.db")),
                                                QStringLiteral("SELECT count(*) FROM deployment_apps_info UNION ALL "
                                                               "SELECT count(*) FROM deployment_libs_info"),
                                                &error))
        << error.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Schema statement failed"))) << log.toStdString();
    EXPECT_EQ(ApdProcess::stop(process, SIGTERM), 0);
    EXPECT_TRUE(apd.log().contains(QStringLiteral("exit() is called with exit code: 0")));
}
