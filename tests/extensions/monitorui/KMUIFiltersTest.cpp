// The SQL that issue filters add to a listing query: each kind's conjunct with
// one placeholder per value and the values bound in placeholder order, on
// SQLite and in the cluster database's LIKE form.

#include "KMUIDbHandler.h"

#include <gtest/gtest.h>

namespace
{
typedef KMUIDbHandler H;

// One row of the table test: a single filter of the given kind, the SQL it must append and the
// values it must bind. The binds are compared as text further down, so the number 3 and the text
// "3" count as equal in that test.
struct FilterCase {
    const char* what;
    qint32 kind;
    QVariant value;
    QString sql;
    QVariantList binds;
};

// Builds the expected conjunct one event type at a time, for 0 to 30. Three types search the file
// name, two the function name and five the URL. That makes ten placeholders, which is why the
// table row expects ten copies of the pattern.
QString occurredAt()
{
    // Both the outer and the inner bracket start with 0, so that each further part can be added
    // with a leading OR and a bracket without parts is false.
    QString sql = " AND (0";
    for (int type = 0; type <= 30; ++type) {
        sql += QString(" OR (issues.event_type = %1 AND (0 ").arg(type);
        const char* column = nullptr;
        if (type == 0 || type == 6 || type == 7)
            column = "issues.file_name";
        else if (type == 1 || type == 2)
            column = "issues.function_name";
        else if (type == 3 || type == 4 || type == 5 || type == 8 || type == 9)
            column = "issues.full_url";
        // Types 10 to 30 have no column and add no placeholder: type 10 gives " OR
        // (issues.event_type = 10 AND (0 ))", which matches no row.
        if (column)
            sql += QString("OR %1 like ?").arg(column);
        sql += "))";
    }
    return sql + ")";
}

// Gives count copies of one value, for filters that put the same pattern into several columns and
// need one bind per placeholder.
QVariantList repeated(const QVariant& value, int count)
{
    QVariantList list;
    for (int i = 0; i < count; ++i)
        list << value;
    return list;
}
} // namespace

TEST(KMUIFilters, EachKindAddsItsConjunctWithTheValuesBound)
{
    // Kinds that search by LIKE wrap the value in percent signs. One inside the value stays as it
    // is: "shop%/cart" is bound as "%shop%/cart%". The event type list ends in a fixed -1, which
    // takes no bind.
    const FilterCase cases[] = {
        {"status list", H::FT_STATUS, QVariantList{2, 3}, " AND (issues.status = ? OR issues.status = ?)", {2, 3}},
        {"rule names", H::FT_RULE_NAME, QVariantList{"Slow", "It's"},
         " AND (0 OR issues.rule_name = ? OR issues.rule_name = ?)", {"Slow", "It's"}},
        {"occurred at", H::FT_OCCURED_AT, "index.php", occurredAt(), repeated("%index.php%", 10)},
        {"before", H::FT_BEFORE_TIMESTAMP, qint64(1700000100), " AND events.first_timestamp < ?", {1700000100}},
        {"after", H::FT_AFTER_TIMESTAMP, qint64(1700000000), " AND events.last_timestamp > ?", {1700000000}},
        {"event types", H::FT_EVENT_TYPE, QVariantList{6}, " AND issues.event_type in (?,-1)", {6}},
        {"severity", H::FT_SEVERITY, qint64(1), " AND issues.severity = ?", {1}},
        {"node id", H::FT_NODE_ID, "3", " AND issues.node_id = ?", {"3"}},
        {"application ids", H::FT_APP_ID, QVariantList{4, 9}, " AND events.app_id IN (?,?) ", {4, 9}},
        {"base URL", H::FT_BASE_URL, "shop%/cart", " AND issues.full_url like ? ", {"%shop%/cart%"}},
        {"request component", H::FT_REQUEST_COMPONENT, "id=7",
         " AND issues.cluster_issue_id IN (select cluster_issue_id FROM request_components WHERE comp_value like ?) ",
         {"%id=7%"}},
        {"issue ids", H::FT_ISSUE_IDS, QVariantList{5, 8, 13}, " AND issues.cluster_issue_id IN (?,?,?)", {5, 8, 13}},
        {"free text", H::FT_FREE_TEXT, "ünï",
         " AND (issues.full_url LIKE ? OR issues.rule_name LIKE ? OR issues.function_name LIKE ? OR issues.file_name "
         "LIKE ? OR issues.cluster_issue_id IN (select cluster_issue_id FROM request_components WHERE comp_value like "
         "?))",
         repeated(QString::fromUtf8("%ünï%"), 5)},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The query starts with text, so the comparison also shows that the filter is appended and
        // leaves what stood there alone.
        QString query = "WHERE 1 ";
        QVariantList binds;
        H::addFiltersToQuery(query, binds, H::Filters_t{{c.kind, c.value}}, false);
        EXPECT_EQ(query.toStdString(), ("WHERE 1 " + c.sql).toStdString());
        // This has to stop the test when the sizes differ, because the loop below reads both lists
        // by the same index.
        ASSERT_EQ(binds.size(), c.binds.size());
        for (int i = 0; i < binds.size(); ++i)
            EXPECT_EQ(binds.at(i).toString().toStdString(), c.binds.at(i).toString().toStdString()) << i;
    }
}

// Covers which values add no SQL. Application ids are the exception among the lists: an empty list
// or a bare number gives " AND 0 ", which matches nothing, where the other list kinds are skipped.
// A severity of 0 is still a condition, but a time bound of 0 is none. In the last row the time
// bound is given first, yet its conjunct and its bind come after the severity.
TEST(KMUIFilters, EmptyUnknownAndMistypedValuesAndTheTimeWindow)
{
    struct Case {
        const char* what;
        H::Filters_t filters;
        QString sql;
        QVariantList binds;
    } cases[] = {
        {"no filters", {}, "", {}},
        {"empty status list", {{H::FT_STATUS, QVariantList{}}}, "", {}},
        {"an integer for a list kind", {{H::FT_STATUS, qint64(2)}, {H::FT_ISSUE_IDS, qint64(4)}}, "", {}},
        {"empty application ids match nothing", {{H::FT_APP_ID, QVariantList{}}}, " AND 0 ", {}},
        {"one application id not in a list", {{H::FT_APP_ID, qint64(3)}}, " AND 0 ", {}},
        {"empty issue ids do not narrow", {{H::FT_ISSUE_IDS, QVariantList{}}}, "", {}},
        {"unknown kinds", {{13, "x"}, {100, qint64(1)}, {-1, "y"}}, "", {}},
        {"empty node id", {{H::FT_NODE_ID, ""}, {H::FT_SEVERITY, qint64(0)}}, " AND issues.severity = ?", {0}},
        {"window", {{H::FT_BEFORE_TIMESTAMP, qint64(20)}, {H::FT_AFTER_TIMESTAMP, qint64(10)}},
         " AND events.first_timestamp < ? AND events.last_timestamp > ?", {20, 10}},
        {"window of zeros", {{H::FT_BEFORE_TIMESTAMP, qint64(0)}, {H::FT_AFTER_TIMESTAMP, qint64(0)}}, "", {}},
        {"window after the others", {{H::FT_AFTER_TIMESTAMP, qint64(10)}, {H::FT_SEVERITY, qint64(1)}},
         " AND issues.severity = ? AND events.last_timestamp > ?", {1, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QString query;
        QVariantList binds;
        H::addFiltersToQuery(query, binds, c.filters, false);
        EXPECT_EQ(query.toStdString(), c.sql.toStdString());
        // Whole lists are compared here, so a surplus or missing bind fails as well as a wrong
        // value or order.
        EXPECT_EQ(binds, c.binds);
    }
}

TEST(KMUIFilters, NumericValuesThatAreNoNumbersCountAsZeroAndStayBound)
{
    // Begins with a digit on purpose: a conversion that stopped at the first non-digit would give
    // 2, while the rows below expect 0.
    const QString injection = "2) OR (1=1";
    struct Case {
        const char* what;
        H::Filters_t filters;
        QString sql;
        // The placeholder stays and 0 is bound, so the number of conditions does not depend on
        // whether a value converts. In the last row 0x100000003 is 2^32 + 3, of which the low 32
        // bits leave 3.
        QVariantList binds;
    } cases[] = {
        {"status", {{H::FT_STATUS, QVariantList{2, injection}}}, " AND (issues.status = ? OR issues.status = ?)", {2, 0}},
        {"event type", {{H::FT_EVENT_TYPE, QVariantList{injection}}}, " AND issues.event_type in (?,-1)", {0}},
        {"severity", {{H::FT_SEVERITY, injection}}, " AND issues.severity = ?", {0}},
        {"issue ids", {{H::FT_ISSUE_IDS, QVariantList{injection, 9}}}, " AND issues.cluster_issue_id IN (?,?)", {0, 9}},
        {"application ids", {{H::FT_APP_ID, QVariantList{"x"}}}, " AND events.app_id IN (?) ", {0}},
        {"digits are a number", {{H::FT_SEVERITY, "1"}}, " AND issues.severity = ?", {1}},
        // A time bound of 0 is no bound.
        {"a before-value that is no number", {{H::FT_BEFORE_TIMESTAMP, injection}}, "", {}},
        {"an after-value that is no number beside a before-value",
         {{H::FT_BEFORE_TIMESTAMP, qint64(20)}, {H::FT_AFTER_TIMESTAMP, injection}},
         " AND events.first_timestamp < ?", {20}},
        {"the low 32 bits", {{H::FT_SEVERITY, qint64(0x100000003LL)}}, " AND issues.severity = ?", {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QString query;
        QVariantList binds;
        H::addFiltersToQuery(query, binds, c.filters, false);
        EXPECT_EQ(query.toStdString(), c.sql.toStdString());
        EXPECT_EQ(binds, c.binds);
        // Holds for every row, whatever SQL the table expects: the text must never become part of
        // the statement.
        EXPECT_FALSE(query.contains("1=1"));
    }
}

// The value is C:\app_% once C++ has read the literal. With the last argument true the backslash
// is doubled in the bound pattern, with false it stays single. The underscore and the percent sign
// pass unchanged in both forms.
TEST(KMUIFilters, ABackslashIsLiteralInTheClusterDatabasesLikePatterns)
{
    QString query;
    QVariantList binds;
    H::addFiltersToQuery(query, binds, {{H::FT_BASE_URL, "C:\\app_%"}}, true);
    EXPECT_EQ(binds, QVariantList{"%C:\\\\app_%%"});
    // The binds are appended to, so the first pattern has to go before the second call. The query
    // may keep growing, as only the binds are checked here.
    binds.clear();
    H::addFiltersToQuery(query, binds, {{H::FT_BASE_URL, "C:\\app_%"}}, false);
    EXPECT_EQ(binds, QVariantList{"%C:\\app_%%"});
}
