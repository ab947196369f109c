/*
 * Writes call trace records through the handler and reads them back over a separate connection, so
 * the checks see what reached the table and not what the handler reports. The fixture connects the
 * pools after the base has prepared the databases, and closes its own tracing connection before
 * the base tears down. The failure case takes the table away and brings it back to show that one
 * failed insert does not block the next.
 */
#include "KMTracingData.h"
#include "KMTracingDbHandler.h"
#include "StorageBackend.h"

namespace
{
class TracingWriter : public StorageBackend
{
protected:
    void SetUp() override
    {
        StorageBackend::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so it has to be
        // tested here before connecting on half-built settings.
        if (!HasFatalFailure()) {
            ASSERT_TRUE(connect());
        }
    }

    QSqlDatabase tracingDatabase()
    {
        // With MySQL the trace table is read from the same schema as the monitor tables; with
        // SQLite it is in a database file of its own.
        if (isMySql)
            return adminDatabase();
        // The connection is registered by name once and then reused, since adding the same name
        // again would replace the one already open.
        if (!QSqlDatabase::contains("tracing_admin")) {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "tracing_admin");
            db.setDatabaseName(dataDir.filePath("calltrace.db"));
            EXPECT_TRUE(db.open());
        }
        return QSqlDatabase::database("tracing_admin");
    }

    void TearDown() override
    {
        // The name is registered only if a test asked for the SQLite tracing database. Both calls
        // use temporaries, so no handle is alive when the connection is removed.
        if (QSqlDatabase::contains("tracing_admin")) {
            QSqlDatabase::database("tracing_admin").close();
            QSqlDatabase::removeDatabase("tracing_admin");
        }
        StorageBackend::TearDown();
    }

    static KMTracingData record()
    {
        KMTracingData data;
        data.setTraceId("trace-1");
        data.setFilePath("/var/dumps/trace-1.amf");
        data.setFinalUrl("http://shop.example/cart");
        data.setSize(2048);
        data.setReason(3);
        data.setTime(1700000001);
        data.setAppId(12);
        data.setIsLiteTrace(1);
        return data;
    }
};
} // namespace

TEST_F(TracingWriter, ATracingRecordBecomesOneRow)
{
    KMTracingDbHandler writer;
    EXPECT_TRUE(writer.writeTracingData(record(), "7", 0));
    // A node id that is not a number still gives a row, with node_id 0 in the second expected
    // line.
    EXPECT_TRUE(writer.writeTracingData(record(), "not-a-number", 0));
    EXPECT_EQ(TestSqlScript::rows(tracingDatabase(),
                                  "SELECT trace_id, filepath, host, originating_url, final_url, trace_size, reason, "
                                  "trace_time, node_id, app_id, trace_type FROM trace_files ORDER BY id"),
              (QList<QStringList>{{"trace-1", "/var/dumps/trace-1.amf", "", "", "http://shop.example/cart", "2048", "3",
                                   "1700000001", "7", "12", "1"},
                                  {"trace-1", "/var/dumps/trace-1.amf", "", "", "http://shop.example/cart", "2048", "3",
                                   "1700000001", "0", "12", "1"}}));
    EXPECT_TRUE(log.text().contains("New tracing ID:"));
}

TEST_F(TracingWriter, AFailedInsertLeavesNoRowAndTheNextOneIsWritten)
{
    QSqlQuery q(tracingDatabase());
    // Renaming makes the insert fail but keeps the table, so it can be put back with its
    // definition unchanged.
    ASSERT_TRUE(q.exec("ALTER TABLE trace_files RENAME TO trace_files_away"));
    KMTracingDbHandler writer;
    EXPECT_FALSE(writer.writeTracingData(record(), "7", 0));
    EXPECT_EQ(log.linesWith("Failed to insert new Tracing data, reason:").size(), 1);
    EXPECT_EQ(log.linesWith("WARNING").size(), 2) << log.text().toStdString();
    ASSERT_TRUE(q.exec("ALTER TABLE trace_files_away RENAME TO trace_files"));
    EXPECT_TRUE(writer.writeTracingData(record(), "7", 0));
    // A count of one shows that the failed record was neither stored nor written later along with
    // the second.
    EXPECT_EQ(TestSqlScript::rows(tracingDatabase(), "SELECT COUNT(*) FROM trace_files"), QList<QStringList>{{"1"}});
}
