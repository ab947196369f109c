// MySQL connections are bounded in time: a server that takes the connection
// and never answers fails the open instead of holding the caller for good.
#include "ForkedChild.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDbTestInitData.h"
#include "KException.h"

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <gtest/gtest.h>

#include <cstdio>

namespace
{
TEST(KDbMysqlOptions, TimeOutsAreAddedForEachOneTheOptionsDoNotName)
{
    const QString defaults = QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=5;MYSQL_OPT_READ_TIMEOUT=120;"
                                            "MYSQL_OPT_WRITE_TIMEOUT=120");
    const struct
    {
        const char* configured;
        QString expected;
    } cases[] = {
        {"", defaults},
        {"MYSQL_OPT_RECONNECT=1", QStringLiteral("MYSQL_OPT_RECONNECT=1;") + defaults},
        // A read time-out alone leaves the handshake unbounded.
        {"MYSQL_OPT_READ_TIMEOUT=5",
         QStringLiteral("MYSQL_OPT_READ_TIMEOUT=5;MYSQL_OPT_CONNECT_TIMEOUT=5;MYSQL_OPT_WRITE_TIMEOUT=120")},
        {" MYSQL_OPT_CONNECT_TIMEOUT = 1 ; ;MYSQL_OPT_WRITE_TIMEOUT=0;",
         QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT = 1;MYSQL_OPT_WRITE_TIMEOUT=0;MYSQL_OPT_READ_TIMEOUT=120")},
        // The driver's names are exact: another spelling names nothing.
        {"mysql_opt_connect_timeout=1", QStringLiteral("mysql_opt_connect_timeout=1;") + defaults},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KDb::mysqlConnectOptions(QLatin1String(c.configured)), c.expected) << c.configured;
}

TEST(KDbMysqlTimeout, ServerThatNeverAnswersFailsTheOpenNamingItsSettings)
{
    // In a child: without a time-out the open never returns, and the child
    // is killed instead of the suite hanging.
    const ForkedChild::Result result = ForkedChild::run([] {
        QTcpServer silent;
        if (!silent.listen(QHostAddress::LocalHost)) {
            std::fprintf(stderr, "cannot listen\n");
            return 2;
        }
        KDbTestInitData data;
        data.dbType = QStringLiteral("MYSQL");
        data.hostName = QStringLiteral("127.0.0.1");
        data.port = silent.serverPort();
        data.dbName = QStringLiteral("kovo");
        data.userName = QStringLiteral("kovo");
        data.connectOptions = QStringLiteral("MYSQL_OPT_READ_TIMEOUT=5");
        KDb pool(&data);
        try {
            pool.getTemporaryConnection();
        } catch (const KException& e) {
            const QString text = QString::fromLatin1(e.what());
            const QString server = QStringLiteral("the MySQL server 127.0.0.1:%1 ").arg(silent.serverPort());
            if (text.contains(server) && text.contains(QLatin1String("etc/kovo_database.ini")))
                return 0;
            std::fprintf(stderr, "unexpected failure: %s\n", e.what());
            return 3;
        }
        std::fprintf(stderr, "opened a connection to a server that never answered\n");
        return 4;
    }, 60000);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
}
} // namespace
