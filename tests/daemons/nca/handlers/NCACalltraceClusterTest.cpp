// Deleting code traces in a cluster, where the trace and monitor tables are
// reached over the caller's own connection: a failure inside the caller's
// transaction must reach the caller with that transaction and its earlier
// statements intact, not be rolled back and retried outside it.
#include "NCACalltraceHandler.h"

#include "KException.h"
#include "NCACalltraceEvent.h"
#include "NCAConfig.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCANodeDbFixture.h"

namespace
{
class NCACalltraceClusterTest : public NCANodeDbFixture
{
};
} // namespace

TEST_F(NCACalltraceClusterTest, AFailureInsideTheCallersTransactionLeavesItToTheCaller)
{
    if (!isMySql())
        GTEST_SKIP() << "a single server reaches the trace tables over connections of their own";
    NCAConfig config(install.path(QStringLiteral("etc/nca.ini")));
    ASSERT_TRUE(config.loadINISettings());
    exec(QStringLiteral("INSERT INTO NCA_KOVO_EXTENSIONS_DIRECTIVES (NAME, MEMORY_VALUE, DISK_VALUE, EXTENSION) "
                        "VALUES ('kovo_calltrace.dump_file', 'calltrace/dump', 'calltrace/dump', 'Calltrace')"));
    // The tracing table is there; the monitor's events table is not, so the
    // second step of the deletion fails.
    exec(QStringLiteral("CREATE TABLE trace_files (trace_id VARCHAR(64))"));
    exec(QStringLiteral("INSERT INTO trace_files VALUES ('42')"));

    conn->beginTransaction();
    exec(QStringLiteral("INSERT INTO trace_files VALUES ('caller')"));
    NCAEventDispatcher bus;
    NCACalltraceHandler handler(&bus);
    NCACalltraceEvent event(NCAEventId::DeleteCodeTraceDumps, config, conn);
    event._traces = QStringList{QStringLiteral("42")};
    EXPECT_THROW(handler.onDeleteCalltrace(event), KException);
    EXPECT_TRUE(conn->isInTransaction());
    EXPECT_EQ(rows(QStringLiteral("SELECT trace_id FROM trace_files ORDER BY trace_id")),
              (QList<QStringList>{{"caller"}}))
        << "the caller's insert and the first step's delete are still pending in its transaction";
    conn->rollback();
    EXPECT_EQ(rows(QStringLiteral("SELECT trace_id FROM trace_files")), (QList<QStringList>{{"42"}}));
}
