/*
 * Pins down the numbers, names and bit masks of monitor events, severities, PHP error types and
 * event values. Tables written out by hand are run through the lookups in both directions, so a
 * shifted number or a changed name fails. The lookups read static tables that loadLookupTables
 * fills and unloadLookupTables empties; before a load they answer with the unknown value. The
 * fixture therefore loads them ahead of its tests, while the last test goes without it to see the
 * empty state.
 */
#include "KMonitorDefines.h"

#include <gtest/gtest.h>

#include <cstdlib>

using D = KMonitorDefines;

namespace
{
struct TypeName
{
    // Numbers are written out instead of taken from the enum, so that renumbering the enum is
    // caught.
    qint32 number;
    const char* name;
};

// Types 3 and 4 are left out because two names map to each, which would break the one-to-one check
// made with this table; the test handles them apart.
const TypeName kTypes[] = {
    {0, "custom"},
    {1, "function-slow-exec"},
    {2, "function-error"},
    {5, "request-relative-large-out-size"},
    {6, "kovo-error"},
    {7, "java-exception"},
    {8, "jq-job-exec-error"},
    {9, "jq-job-logical-failure"},
    {10, "jq-job-exec-delay"},
    {11, "jq-daemon-high-concurrency"},
    {12, "tracer-write-file-fail"},
    {13, "ksm-restart-failed"},
    {14, "ksm-configuration-mismatch"},
    {15, "ksm-node-added-successfully"},
    {16, "ksm-node-removed-successfully"},
    {17, "ksm-node-is-not-responding"},
    {18, "ksm-node-disabled"},
    {19, "ksm-node-enabled"},
    {20, "tracer-dump-truncated"},
    {21, "apd-deploy-success"},
    {22, "apd-deploy-error"},
    {23, "apd-redeploy-success"},
    {24, "apd-redeploy-error"},
    {25, "apd-remove-success"},
    {26, "apd-remove-error"},
    {27, "apd-update-success"},
    {28, "apd-update-error"},
    {29, "apd-rollback-success"},
    {30, "apd-rollback-error"},
};

// Name, display name ("" for none) and extra attribute of every event value.
struct ValueRow
{
    qint32 number;
    const char* name;
    const char* display;
    // 16 stands for no attribute and equals EEA_NONE.
    qint32 attribute;
};

// Values 9, 25 and 26 have no name at all, while 8 and 19 have a name but no display name. That
// gives the totals of 25 and 23 checked after the loop that uses this table.
const ValueRow kValues[] = {
    {0, "event-type", "Event Type", 16},
    {1, "matched-rule-id", "Matched Rule-Id", 16},
    {2, "severity", "Severity", 16},
    {3, "line", "Line", 16},
    {4, "error-type", "Error Type", 3},
    {5, "exec-time", "Execution Time", 5},
    {6, "mem-usage", "Memory Usage", 8},
    {7, "out-size", "Output Size", 11},
    {8, "job-skew", "", 16},
    {9, "", "", 16},
    {10, "app-id", "Application ID", 16},
    {11, "load", "Load", 4},
    {12, "avg-exec-time", "Average Execution Time", 6},
    {13, "exec-time-percent-change", "Execution Time Change Percent", 7},
    {14, "avg-mem-usage", "Average Memory Usage", 9},
    {15, "mem-usage-percent-change", "Memory Usage Change Percente", 10},
    {16, "avg-out-size", "Average Output Size", 12},
    {17, "out-size-percent-change", "Output Size Change Percent", 13},
    {18, "agg-hint", "Aggregation Hint", 16},
    {19, "file-name", "", 16},
    {20, "function-name", "Function Name", 16},
    {21, "class", "Class", 1},
    {22, "error-string", "Error String", 2},
    {23, "uri", "URI", 16},
    {24, "reporter-agg-hint", "Reporter Agg Hint", 16},
    {25, "", "", 16},
    {26, "", "", 16},
    {27, "mvc", "MVC", 16},
};

class KMonitorDefinesTest : public ::testing::Test
{
protected:
    // The tables are shared by the whole process, so later tests load them again;
    // SecondLoadChangesNothing checks that this does no harm.
    void SetUp() override { D::loadLookupTables(); }
};
} // namespace

TEST_F(KMonitorDefinesTest, EventTypeNamesInBothDirections)
{
    for (const TypeName& t : kTypes) {
        // The argument type picks the direction: a QByteArray goes from name to number, the enum
        // from number to name. Hence the conversions.
        EXPECT_EQ(D::lookupForEventType(QByteArray(t.name)), t.number) << t.name;
        EXPECT_EQ(D::lookupForEventType(static_cast<D::EVENT_TYPES_t>(t.number)), QByteArray(t.name)) << t.number;
    }
    // Two names each share 3 and 4; the number gives one of them, the same every time.
    EXPECT_EQ(D::lookupForEventType("request-slow-exec"), 3);
    EXPECT_EQ(D::lookupForEventType("request-relative-slow-exec"), 3);
    EXPECT_EQ(D::lookupForEventType("request-large-mem-usage"), 4);
    EXPECT_EQ(D::lookupForEventType("request-relative-large-mem-usage"), 4);
    // Going back from 3 and 4 yields the name without "relative", although both names lead to the
    // number.
    EXPECT_EQ(D::lookupForEventType(D::ET_REQUEST_SLOW_EXEC), QByteArray("request-slow-exec"));
    EXPECT_EQ(D::lookupForEventType(D::ET_REQUEST_LARGE_MEM_USAGE), QByteArray("request-large-mem-usage"));

    // Names match exactly: a capital letter, a trailing space or an empty text is unknown.
    for (const char* unknown : {"Custom", "custom ", ""})
        EXPECT_EQ(D::lookupForEventType(QByteArray(unknown)), D::ET_NONE) << unknown;
    EXPECT_EQ(D::lookupForEventType(D::ET_NONE), QByteArray("NONE"));
    // 30 is the last type, so 31 is the first number past it and gets the fallback text.
    EXPECT_EQ(D::lookupForEventType(static_cast<D::EVENT_TYPES_t>(31)), QByteArray("NONE"));
}

TEST_F(KMonitorDefinesTest, BitMasksFollowTheTypeNumbers)
{
    // The position in this list is the type number, so the order matters. A new type needs an
    // entry at its own place, because the loop indexes the list up to NUM_OF_EVENT_TYPES.
    const quint64 masks[] = {
        D::ETBM_CUSTOM,
        D::ETBM_FUNCTION_SLOW_EXEC,
        D::ETBM_FUNCTION_ERROR,
        D::ETBM_REQUEST_SLOW_EXEC,
        D::ETBM_REQUEST_LARGE_MEM_USAGE,
        D::ETBM_REQUEST_RELATIVE_LARGE_OUT_SIZE,
        D::ETBM_KOVO_ERROR,
        D::ETBM_JAVA_EXCEPTION,
        D::ETBM_JQ_JOB_EXEC_ERROR,
        D::ETBM_JQ_JOB_LOGICAL_FAILURE,
        D::ETBM_JQ_JOB_EXEC_DELAY,
        D::ETBM_JQ_DAEMON_HIGH_CONCURRENCY_LEVEL,
        D::ETBM_TRACER_FILE_WRITE_FAIL,
        D::ETBM_KSM_RESTART_FAILED,
        D::ETBM_KSM_CONFIGUATION_MISMATCH,
        D::ETBM_KSM_NODE_ADDED_SUCCESSFULLY,
        D::ETBM_KSM_NODE_REMOVED_SUCCESSFULLY,
        D::ETBM_KSM_NODE_IS_NOT_RESPONDING,
        D::ETBM_KSM_NODE_DISABLED,
        D::ETBM_KSM_NODE_ENABLED,
        D::ETBM_TRACER_FILE_DUMP_TRUNCATED,
        D::ETBM_DEPL_APP_DEPLOYED_SUCCESSFULLY,
        D::ETBM_DEPL_APP_DEPLOYED_ERROR,
        D::ETBM_DEPL_APP_RE_DEPLOYED_SUCCESSFULLY,
        D::ETBM_DEPL_APP_RE_DEPLOYED_ERROR,
        D::ETBM_DEPL_APP_REMOVED_SUCCESSFULLY,
        D::ETBM_DEPL_APP_REMOVED_ERROR,
        D::ETBM_DEPL_APP_UPDATE_SUCCESSFULLY,
        D::ETBM_DEPL_APP_UPDATE_ERROR,
        D::ETBM_DEPL_APP_ROLLBACKED_SUCCESSFULLY,
        D::ETBM_DEPL_APP_ROLLBACKED_ERROR,
    };
    for (int type = 0; type < D::NUM_OF_EVENT_TYPES; ++type)
        EXPECT_EQ(masks[type], quint64(1) << type) << type;
    // All 31 bits, 0x7fffffff, without bits 18 and 19 (0xc0000) leave 0x7ff3ffff: a node being
    // disabled or enabled does not belong to ETBM_ALL_EVENTS.
    const quint64 allButNodeToggles =
        ((quint64(1) << 31) - 1) & ~(D::ETBM_KSM_NODE_DISABLED | D::ETBM_KSM_NODE_ENABLED);
    EXPECT_EQ(quint64(D::ETBM_ALL_EVENTS), allButNodeToggles);
    // Not zero in spite of the name: bit 0 and bits 8 to 29 are set, so a test against 0 does not
    // recognise this value.
    EXPECT_EQ(quint64(D::ETBM_NO_EVENTS), quint64(0x3fffff01));
}

TEST_F(KMonitorDefinesTest, SeveritiesAndPhpErrors)
{
    EXPECT_EQ(D::lookupForEventSeverity("info"), D::ES_INFO);
    EXPECT_EQ(D::lookupForEventSeverity("normal"), D::ES_NORMAL);
    EXPECT_EQ(D::lookupForEventSeverity("severe"), D::ES_SEVERE);
    EXPECT_EQ(D::lookupForEventSeverity("Severe"), D::ES_NONE);
    EXPECT_EQ(D::lookupForEventSeverity(D::ES_INFO), QByteArray("info"));
    EXPECT_EQ(D::lookupForEventSeverity(D::ES_SEVERE), QByteArray("severe"));
    EXPECT_EQ(D::lookupForEventSeverity(D::ES_NONE), QByteArray("NONE"));

    // The position is the bit number, from E_ERROR = 1 up to E_USER_DEPRECATED = 1 << 14 = 16384.
    // E_RECOVERABLE_ERROR carries a trailing space that is part of the name in both directions.
    const char* names[] = {"E_ERROR",
                           "E_WARNING",
                           "E_PARSE",
                           "E_NOTICE",
                           "E_CORE_ERROR",
                           "E_CORE_WARNING",
                           "E_COMPILE_ERROR",
                           "E_COMPILE_WARNING",
                           "E_USER_ERROR",
                           "E_USER_WARNING",
                           "E_USER_NOTICE",
                           "E_STRICT",
                           "E_RECOVERABLE_ERROR ",
                           "E_DEPRECATED",
                           "E_USER_DEPRECATED"};
    for (int bit = 0; bit < 15; ++bit) {
        const auto number = static_cast<D::EVENT_PHP_ERROR_TYPE_t>(1 << bit);
        EXPECT_EQ(D::lookupForPhpErrorType(QByteArray(names[bit])), number) << names[bit];
        EXPECT_EQ(D::lookupForPhpErrorType(number), QByteArray(names[bit]));
    }
    EXPECT_EQ(D::lookupForPhpErrorType("E_RECOVERABLE_ERROR"), D::EPET_NONE);
    // 3 is E_ERROR and E_WARNING together. Names belong to single bits, and this lookup falls back
    // to Unknown where the others answer NONE.
    EXPECT_EQ(D::lookupForPhpErrorType(static_cast<D::EVENT_PHP_ERROR_TYPE_t>(3)), QByteArray("Unknown"));
}

TEST_F(KMonitorDefinesTest, EventValuesDisplayNamesAndExtraAttributes)
{
    int named = 0, displayed = 0, carried = 0;
    for (const ValueRow& v : kValues) {
        const auto value = static_cast<D::EVENT_VALUES_t>(v.number);
        const QByteArray name(v.name), display(v.display);
        EXPECT_EQ(D::lookupForEventValue(value), name.isEmpty() ? QByteArray("NONE") : name) << v.number;
        EXPECT_EQ(D::lookupForDispEventValue(value), display.isEmpty() ? QByteArray("NONE") : display) << v.number;
        if (!name.isEmpty()) {
            EXPECT_EQ(D::lookupForEventValue(name), value);
            ++named;
        }
        displayed += display.isEmpty() ? 0 : 1;
        EXPECT_EQ(D::lookupForEventExtraAttrByEventValue(value), v.attribute) << v.number;
        // The way back is checked just for values with an attribute; the 15 rows without one all
        // hold 16, which cannot lead to a single value.
        if (v.attribute != D::EEA_NONE) {
            ++carried;
            EXPECT_EQ(D::lookupForEventValueByEventExtraAttr(static_cast<D::EVENT_EXTRA_ATTRIBUTES_t>(v.attribute)),
                      value);
        }
    }
    // The totals show that the table is whole; a dropped row would otherwise simply go unchecked.
    EXPECT_EQ(named, 25);
    EXPECT_EQ(displayed, 23);
    EXPECT_EQ(carried, 13);
    EXPECT_EQ(D::lookupForEventValue("URI"), D::VL_NONE);
    // These two attributes exist without an event value that carries them.
    EXPECT_EQ(D::lookupForEventValueByEventExtraAttr(D::EEA_USER_DATA), D::VL_NONE);
    EXPECT_EQ(D::lookupForEventValueByEventExtraAttr(D::EEA_JAVA_BACKTRACE), D::VL_NONE);
    // Numbers that match no carried attribute, negative and far too large ones included, must give
    // the fallback.
    for (int outside : {-1, 15, 16, 1024})
        EXPECT_EQ(D::lookupForEventValueByEventExtraAttr(static_cast<D::EVENT_EXTRA_ATTRIBUTES_t>(outside)),
                  D::VL_NONE);
    for (int outside : {-1, 28, 29})
        EXPECT_EQ(D::lookupForEventExtraAttrByEventValue(static_cast<D::EVENT_VALUES_t>(outside)), D::EEA_NONE);
}

TEST_F(KMonitorDefinesTest, SecondLoadChangesNothing)
{
    // SetUp has loaded the tables once already. Another load must not switch the shared names, so
    // type 3 still gives request-slow-exec.
    D::loadLookupTables();
    EXPECT_EQ(D::lookupForEventType(D::ET_CUSTOM), QByteArray("custom"));
    EXPECT_EQ(D::lookupForEventType(D::ET_REQUEST_SLOW_EXEC), QByteArray("request-slow-exec"));
    EXPECT_EQ(D::lookupForEventExtraAttrByEventValue(D::VL_ATT_LOAD), D::EEA_LOAD);
}

TEST(KMonitorDefinesFresh, NameLookupsBeforeTheFirstLoadAnswerUnknown)
{
    // A fresh process: the child re-runs only this test, with empty tables.
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The child passes through four states and exits with 0 only if all hold: empty tables answer
    // unknown, a load fills them, an unload empties both the names and the attribute mapping, and
    // a new load fills them again. The fixture is not used, as its SetUp would load the tables
    // first. The parent's own tables stay as they were, since the work is done in the child.
    EXPECT_EXIT(
        {
            const bool unknown =
                D::lookupForEventType("custom") == D::ET_NONE && D::lookupForEventSeverity("info") == D::ES_NONE &&
                D::lookupForPhpErrorType("E_ERROR") == D::EPET_NONE && D::lookupForEventValue("uri") == D::VL_NONE &&
                D::lookupForEventType(D::ET_CUSTOM) == "NONE";
            D::loadLookupTables();
            const bool loaded = D::lookupForEventType("custom") == D::ET_CUSTOM;
            D::unloadLookupTables();
            const bool unloaded = D::lookupForEventType("custom") == D::ET_NONE &&
                                  D::lookupForEventValueByEventExtraAttr(D::EEA_CLASS) == D::VL_NONE;
            D::loadLookupTables();
            const bool reloaded = D::lookupForEventValueByEventExtraAttr(D::EEA_CLASS) == D::VL_ATT_CLASS &&
                                  D::lookupForEventSeverity("info") == D::ES_INFO;
            std::exit(unknown && loaded && unloaded && reloaded ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
