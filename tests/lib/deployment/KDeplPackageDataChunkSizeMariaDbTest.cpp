// The chunk size of package data follows the MySQL server's packet limit:
// each case sets the server's global max_allowed_packet, which a new session
// takes over. The suite runs alone (RUN_SERIAL), since other tests' sessions
// would see the limit too, and puts the server's value back at the end.
#include "DeploymentBytes.h"
#include "KDCommon.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDeplPackageData.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

namespace
{
// The constructor registers the admin connection under this name, and set() and the destructor
// look it up again. A name of its own keeps it apart from the connections of the KDb pool.
const char* const kAdmin = "chunk-size-admin";

// Remembers the server's global packet limit when built, changes it on request and writes it back
// when destroyed. The destructor also runs when a failed ASSERT leaves the test early, so the
// server gets its value back then too.
class PacketLimit
{
public:
    explicit PacketLimit(const TestMariaDb& server)
    {
        QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QLatin1String(kAdmin));
        admin.setHostName(server.host());
        admin.setPort(server.port());
        admin.setUserName(server.user());
        admin.setPassword(server.password());
        _open = admin.open();
        QSqlQuery query(admin);
        // If opening or reading fails, the original stays 0: isOpen() then reports false and the
        // destructor writes nothing back.
        if (_open && query.exec(QStringLiteral("SELECT @@GLOBAL.max_allowed_packet")) && query.next())
            _original = query.value(0).toLongLong();
    }
    ~PacketLimit()
    {
        if (_original > 0)
            set(_original);
        QSqlDatabase::database(QLatin1String(kAdmin)).close();
        // Qt wants no handle or query in use when a connection is removed; those made above are
        // locals and temporaries that are gone by now.
        QSqlDatabase::removeDatabase(QLatin1String(kAdmin));
    }
    bool isOpen() const { return _open && _original > 0; }
    // A global value reaches sessions started later, not those already open. The result is false
    // if the server refuses the statement.
    bool set(qlonglong bytes)
    {
        QSqlQuery query(QSqlDatabase::database(QLatin1String(kAdmin)));
        return query.exec(QStringLiteral("SET GLOBAL max_allowed_packet = %1").arg(bytes));
    }

private:
    bool _open = false;
    qlonglong _original = 0;
};
} // namespace

TEST(KDeplPackageDataChunkSize, FollowsTheServersPacketLimit)
{
    TestMariaDb server;
    ASSERT_TRUE(server.isAvailable()) << "the MariaDb fixture did not start";
    TestLogCapture log;
    const KDebug::StreamId previous = KD_LOG;
    KD_LOG = log.id();
    {
        PacketLimit limit(server);
        ASSERT_TRUE(limit.isOpen());
        // The table expects chunks of two fifths of the packet, rounded up, and at most 4194304
        // bytes. A packet of 1024 gives 409.6, so 410, and 1000 bytes split into 410 + 410 + 180.
        // A packet of 67108864 would give far more than the cap, so 5000000 bytes split into
        // 4194304 + 805696.
        struct Case {
            qlonglong packet;
            int chunk;
            int bytes;
            QList<int> rows;
        } cases[] = {
            {1024, 410, 1000, {410, 410, 180}},
            {1048576, 419431, 1000000, {419431, 419431, 161138}},
            {4194304, 1677722, 5000000, {1677722, 1677722, 1644556}},
            {10485760, 4194304, 5000000, {4194304, 805696}},
            {67108864, 4194304, 5000000, {4194304, 805696}},
        };
        // Each case stores under its own package id, because the rows of earlier cases stay in the
        // table.
        int packageId = 1;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.packet);
            ASSERT_TRUE(limit.set(c.packet));
            // A new pool, so the session starts with the new limit.
            KDb db;
            ASSERT_TRUE(db.initMySQL(server.host(), server.user(), server.password(), server.database(),
                                     uint(server.port()), QString()));
            KDbConnectionPtr conn = db.getConnection();
            ASSERT_TRUE(conn);
            QSqlDatabase handle = conn->getDatabase();
            // The tables are created in the first pass only; they stay in the server's database
            // while each case opens a new pool.
            if (packageId == 1) {
                QString error;
                ASSERT_TRUE(TestSqlScript::run(
                    handle, TestInstallation::sourceDir() + QStringLiteral("/dist/share/deployment_mysql_create_database.sql"),
                    &error))
                    << error.toStdString();
            }
            const QByteArray bytes = deploymentBytes(c.bytes, uint32_t(packageId));
            KDeplPackageData data;
            data._packageId = packageId;
            data._data = bytes;
            data.save(conn);
            // The chunk size is a static member, so the previous case's value stays until this
            // case's limit replaces it.
            EXPECT_EQ(KDeplPackageData::_chunkSize.load(), c.chunk);
            EXPECT_EQ(log.linesWith(QStringLiteral("Using chunk size of %1").arg(c.chunk)).isEmpty(), false);

            QList<int> sizes;
            for (const QStringList& row : TestSqlScript::rows(
                     handle, QStringLiteral("select length(data) from deployment_package_data where package_id = %1 "
                                            "order by package_data_id")
                                 .arg(packageId)))
                sizes << row.first().toInt();
            EXPECT_EQ(sizes, c.rows);

            KDeplPackageData back;
            back._packageId = packageId;
            back.load(conn);
            // Compared inside EXPECT_TRUE so that a failure does not print millions of bytes.
            EXPECT_TRUE(back._data == bytes);
            ++packageId;
        }
    }
    KD_LOG = previous;
}
