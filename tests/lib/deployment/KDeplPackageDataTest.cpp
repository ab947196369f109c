// Package bytes stored as ordered chunks of deployment_package_data and read
// back, on the SQLite deployment database or (built with KOVO_TEST_MARIADB)
// the private MariaDB server, where the chunk size follows the packet limit.
#include "DeploymentBytes.h"
#include "DeploymentDbFixture.h"
#include "KDeplPackageData.h"
#include "KException.h"
#include "KSafeSqlQuery.h"
#include "ThrownText.h"

namespace
{
// Stores and loads bytes through fresh records that are given just a package id, then compares the
// bytes and the chunk rows in the table. The package ids are picked freely, as the tests add no
// package entries for them. The chunk size is static and shared by all records, so SetUp puts it
// back to a known value before each test.
class KDeplPackageDataTest : public DeploymentDbFixture
{
protected:
    void SetUp() override
    {
        DeploymentDbFixture::SetUp();
        // A failed ASSERT in the base class only leaves the base's SetUp, so it has to be asked
        // for here before going on.
        if (HasFatalFailure())
            return;
        KDeplPackageData::_chunkSize = 1048576;
    }

    /// The chunk size a save on this database uses.
    int expectedChunkSize()
    {
        // Without a packet limit to follow, the value put in place by SetUp stays in force.
        if (!isMySql())
            return 1048576;
        // The limit is read over the connection that the saves use, so it is the one of that very
        // session. SHOW VARIABLES returns name and value, hence column 1.
        QSqlQuery query(conn->getDatabase());
        EXPECT_TRUE(query.exec(QStringLiteral("SHOW VARIABLES LIKE 'max_allowed_packet'")) && query.next());
        return KDeplPackageData::chunkSizeForPacketLimit(query.value(1).toLongLong());
    }

    QList<int> chunkSizes(int packageId)
    {
        // Ordered by row id, the sizes come in the order in which the chunks were inserted.
        QList<int> sizes;
        for (const QStringList& row : rows(QStringLiteral("select length(data) from deployment_package_data where "
                                                          "package_id = %1 order by package_data_id")
                                               .arg(packageId)))
            sizes << row.first().toInt();
        return sizes;
    }

    static void save(KDbConnectionPtr conn, int packageId, const QByteArray& bytes)
    {
        KDeplPackageData data;
        data._packageId = packageId;
        data._data = bytes;
        data.save(conn);
    }

    static KDeplPackageData load(KDbConnectionPtr conn, int packageId)
    {
        // The record starts without bytes, so whatever it returns was read from the database.
        KDeplPackageData data;
        data._packageId = packageId;
        data.load(conn);
        return data;
    }
};
} // namespace

TEST_F(KDeplPackageDataTest, BytesRoundTripThroughChunksOfTheDatabasesSize)
{
    const int chunk = expectedChunkSize();
    struct Case {
        const char* name;
        int size;
        // Left empty where the loop below works the sizes out. For size 0 that loop adds nothing,
        // which is right: no bytes, no rows.
        QList<int> chunks;
    } cases[] = {
        {"empty", 0, {}},
        {"one chunk", chunk, {chunk}},
        {"three and a half chunks", chunk * 3 + chunk / 2, {chunk, chunk, chunk, chunk / 2}},
        {"20 MB", 20 * 1000 * 1000, {}},
    };
    // Counting from 10, the fourth case gets package 13, the number in the log line checked at the
    // end.
    int packageId = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = deploymentBytes(c.size, uint32_t(packageId));
        save(conn, packageId, bytes);
        QList<int> expected = c.chunks;
        if (expected.isEmpty()) {
            // With chunks of 1048576, 20000000 bytes give 19 full rows and a last one of 77056.
            for (int left = c.size; left > 0; left -= chunk)
                expected << std::min(left, chunk);
        }
        EXPECT_EQ(chunkSizes(packageId), expected);

        const KDeplPackageData back = load(conn, packageId);
        EXPECT_EQ(back._data.size(), c.size);
        EXPECT_TRUE(back._data == bytes) << "the bytes differ";
        // Without rows the bytes are null, not merely empty. KDeplPackageEntry relies on this
        // difference to fall back to the package file.
        EXPECT_EQ(back._data.isNull(), c.size == 0);
        EXPECT_EQ(back._packageId, packageId);
        ++packageId;
    }
    EXPECT_EQ(log.linesWith(QStringLiteral("Created package data with size 0")).size(), 1) << log.text().toStdString();
    EXPECT_EQ(log.linesWith(QStringLiteral("Will read package size of 20000000 for package 13")).size(), 1);
}

TEST_F(KDeplPackageDataTest, SavesAddRowsAndLoadKeepsThePackagesOwnOrder)
{
    // Five bytes more than 1048576, so with chunks of that size this copy takes two rows and the
    // order of rows matters within one save too.
    const QByteArray first = deploymentBytes(1048576 + 5, 1);
    const QByteArray other = deploymentBytes(300, 2);
    const QByteArray second = deploymentBytes(77, 3);
    // Rows of package 8 fall between the two copies of package 7.
    save(conn, 7, first);
    save(conn, 8, other);
    // A second save for the same package adds rows behind the first ones and replaces nothing.
    save(conn, 7, second);

    const KDeplPackageData seven = load(conn, 7);
    // Joined by row id, both copies come back one after the other, without the 300 bytes of
    // package 8 stored between them.
    EXPECT_TRUE(seven._data == first + second);
    // After a load the record holds the id of the last chunk it read.
    EXPECT_EQ(QString::number(seven._packageDataId),
              value(QStringLiteral("select max(package_data_id) from deployment_package_data where package_id = 7")));
    EXPECT_TRUE(load(conn, 8)._data == other);
}

TEST_F(KDeplPackageDataTest, RemoveDeletesOnlyThePackagesChunks)
{
    save(conn, 7, deploymentBytes(10, 1));
    save(conn, 8, deploymentBytes(10, 2));
    KDeplPackageData data;
    data._packageId = 7;
    // Bytes that were never stored: they show that remove() deletes rows but leaves the record's
    // own data alone.
    data._data = QByteArrayLiteral("kept");
    data.remove(conn);
    EXPECT_EQ(data._data, QByteArrayLiteral("kept"));
    EXPECT_EQ(value(QStringLiteral("select count(*) from deployment_package_data where package_id = 7")), "0");
    EXPECT_EQ(value(QStringLiteral("select count(*) from deployment_package_data where package_id = 8")), "1");
    // A package without rows: nothing to do, no error.
    data.remove(conn);

    // No rows: the bytes become null and the ids stay.
    KDeplPackageData empty;
    empty._packageId = 7;
    // Set by hand, so that an id left alone can be told from one that was reset.
    empty._packageDataId = 3;
    empty._data = QByteArrayLiteral("old");
    empty.load(conn);
    EXPECT_TRUE(empty._data.isNull());
    EXPECT_EQ(empty._packageDataId, 3);
}

TEST_F(KDeplPackageDataTest, AnUnsetPackageIdThrowsAndTouchesNothing)
{
    // One stored row, so that a call getting past the check would show in the final count.
    save(conn, 7, deploymentBytes(10, 1));
    KDeplPackageData data;
    data._data = QByteArrayLiteral("bytes");
    // A new record has package id -1. Each of the three methods checks it before touching the
    // table and names itself in the text.
    EXPECT_EQ(thrownText([&] { data.save(conn); }), QStringLiteral("KDeplPackageData::save(): Invalid package ID(-1)"));
    EXPECT_EQ(thrownText([&] { data.load(conn); }), QStringLiteral("KDeplPackageData::load(): Invalid package ID(-1)"));
    EXPECT_EQ(thrownText([&] { data.remove(conn); }),
              QStringLiteral("KDeplPackageData::remove(): Invalid package ID(-1)"));
    EXPECT_EQ(value(QStringLiteral("select count(*) from deployment_package_data")), "1");
    EXPECT_EQ(data._data, QByteArrayLiteral("bytes"));
}

TEST_F(KDeplPackageDataTest, CreateFromQueryTakesOnlyThePackageId)
{
    exec(QStringLiteral("insert into deployment_package_data (package_id, data) values (7, 'x')"));
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.exec(QStringLiteral("select * from deployment_package_data"));
    ASSERT_TRUE(query.next());
    KDeplPackageData data;
    // Values that differ from the row's, so any that were overwritten would show.
    data._packageDataId = 41;
    data._data = QByteArrayLiteral("mine");
    data.createFromQuery(query);
    EXPECT_EQ(data._packageId, 7);
    EXPECT_EQ(data._packageDataId, 41);
    EXPECT_EQ(data._data, QByteArrayLiteral("mine"));
}

#ifdef KOVO_TEST_MARIADB
// Runs against MariaDB alone, since SQLite has no server session to kill. It ends the session
// behind conn from outside and expects the next save to get through on a new one.
TEST_F(KDeplPackageDataTest, ASessionKilledBetweenSavesIsReopened)
{
    const QByteArray first = deploymentBytes(5000, 1);
    save(conn, 7, first);
    qlonglong session = -1;
    {
        QSqlQuery query(conn->getDatabase());
        // Asked over conn itself, so the kill below hits the session that the next save would use.
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT CONNECTION_ID()")) && query.next());
        session = query.value(0).toLongLong();
    }
    {
        // The kill comes from a separate connection, so the statement's own result is not lost
        // with the session it ends.
        QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("package-data-admin"));
        admin.setHostName(maria->host());
        admin.setPort(maria->port());
        admin.setUserName(maria->user());
        admin.setPassword(maria->password());
        ASSERT_TRUE(admin.open()) << admin.lastError().text().toStdString();
        QSqlQuery kill(admin);
        ASSERT_TRUE(kill.exec(QStringLiteral("KILL CONNECTION %1").arg(session)));
        admin.close();
    }
    // Outside the block on purpose: admin and kill must be destroyed before Qt removes the
    // connection.
    QSqlDatabase::removeDatabase(QStringLiteral("package-data-admin"));

    const QByteArray second = deploymentBytes(3000, 2);
    save(conn, 7, second);
    // The 5000 bytes from before the kill and the 3000 after it: nothing is lost and nothing is
    // stored twice.
    EXPECT_TRUE(load(conn, 7)._data == first + second);
}
#endif
