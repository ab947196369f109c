// The monitor's table of watched functions, its wildcard patterns, the
// function-error resolver's recipes and resolvers file, and the statistics'
// classification helpers, without a request.

#include "FunctionWatchInfo.h"
#include "KMFunctionErrorResolver.h"
#include "KMStatistics.h"
#include "MonitorLog.h"
#include "MonitorWrap.h"
#include "TestFiles.h"
#include "TestLogCapture.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

namespace {

// isDisabled is written only when the name is watched, so the caller has to give it a value first.
// The type of an unwatched name is 2.
qint32 lookup(const char* name, bool& isDisabled)
{
    return kovo_monitor_get_watch_type(name, strlen(name), isDisabled);
}

} // namespace

TEST(MonitorWatch, WildcardPatterns)
{
    // The whole input has to match, and case counts. One star at the end may stand for nothing
    // ("mysql_" fits "mysql_*"), but a double star needs at least one character: "x" fits "**" and
    // the empty text does not. A question mark stands for one character.
    const struct {
        const char* input;
        const char* pattern;
        bool matches;
    } rows[] = {
        {"mysql_query", "mysql_*", true}, {"mysql_", "mysql_*", true},     {"mysqli_query", "mysql_*", false},
        {"a", "a*", true},                {"a", "a**", false},             {"", "**", false},
        {"x", "**", true},                {"curl_exec", "c?rl_*", true},   {"Curl_exec", "curl_*", false},
        {"abc", "abc", true},             {"abcd", "abc", false},          {"ab", "a?c", false},
        {"foo::bar", "*::bar", true},     {"mysql_connect", "mysql_connect", true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(kWildcardMatch(row.input, row.pattern), row.matches) << row.input << " ~ " << row.pattern;
}

TEST(MonitorWatch, ExactNamesPatternsAndReloads)
{
    TestLogCapture log;
    MON_LOG = log.id();
    // The statistics' database patterns come first, the network ones after.
    KMStatistics::instance();
    wrap_network_funcs_for_stats();
    // Names are stored in lower case and without a leading backslash, so "\Foo\bar" is found as
    // "foo\bar".
    kovo_wrap_function_from_list(QList<QByteArray>{"MyClass::Run", "\\Foo\\bar", "my*", "mysql_query", "odd?name"},
                                 FunctionWatchInfo::WATCH_FUNC_TIME);
    // A second list adds its bit to the existing entry: "foo\bar", listed for time alone, has type
    // 4, while "myclass::run", now in both lists, has 4 + 8 = 12.
    kovo_wrap_function_from_list(QList<QByteArray>{"myclass::run"}, FunctionWatchInfo::WATCH_FUNC_RES);

    // Exact names go before patterns, and earlier patterns before later ones. "mysql_query" is
    // listed by name and gets 4, "mysql_connect" falls to the statistics' earlier pattern and gets
    // 16, and "mystery" reaches "my*". A question mark alone does not make a pattern: "odd?name"
    // is found literally and "oddxname" is not.
    const struct {
        const char* name;
        qint32 type;
    } rows[] = {
        {"myclass::run", 12},   {"foo\\bar", 4},    {"curl_exec", 16}, {"xcurl_exec", 2},
        {"mysql_connect", 16},  {"mysql_query", 4}, {"mystery", 4},    {"pdo::query", 16},
        {"odd?name", 4},        {"oddxname", 2},
    };
    for (const auto& row : rows) {
        // Starts as true so that a watched name has to clear it.
        bool isDisabled = true;
        EXPECT_EQ(lookup(row.name, isDisabled), row.type) << row.name;
        if (row.type != 2) {
            EXPECT_FALSE(isDisabled) << row.name;
        } else {
            EXPECT_TRUE(isDisabled) << row.name << ": left as it was";
        }
    }
    // A reload whose lists no longer name it keeps the entry's bits, switched off.
    wrap_function_reset();
    // Starts as false, the opposite of the loop above, so the true below must come from the
    // lookup.
    bool isDisabled = false;
    EXPECT_EQ(lookup("myclass::run", isDisabled), 12);
    EXPECT_TRUE(isDisabled);
    // Listing the function again for time alone switches the entry back on without dropping the
    // older bit: the type is 12, not 4.
    kovo_wrap_function_from_list(QList<QByteArray>{"MyClass::Run"}, FunctionWatchInfo::WATCH_FUNC_TIME);
    EXPECT_EQ(lookup("myclass::run", isDisabled), 12);
    EXPECT_FALSE(isDisabled);
    // The capture ends with this test, so the global stream must not go on pointing at it.
    MON_LOG = KDebug::STDERR;
}

TEST(MonitorWatch, ResolverRecipesInTheirOrder)
{
    KMFunctionErrorResolver resolver;
    // The first recipe that fits decides. "mysql_connect" and "mysql_query" share the error
    // function but not the type, so the order of the recipes matters to the result.
    const struct {
        const char* function;
        const char* errStrFunc; // null: no recipe
        int type;
    } rows[] = {
        {"mysql_connect", "mysql_error", 1},        {"mysql_query", "mysql_error", 10},
        {"mysqli_connect", "mysqli_error", 10},     {"curl_exec", "curl_error", 8},
        {"socket_connect", "socket_strerror", 2},   {"xml_parse", "xml_error_string", 10},
        {"ldap_bind", "ldap_error", 4},             {"bzopen", "bzerrstr", 2},
        {"file_get_contents", nullptr, 0},
    };
    for (const auto& row : rows) {
        FunctionErrorResolveData* data = resolver.getMatchingResolveData(row.function);
        if (!row.errStrFunc) {
            EXPECT_FALSE(data) << row.function;
            continue;
        }
        // Stops the test here, since the next checks read through the pointer.
        ASSERT_TRUE(data) << row.function;
        EXPECT_EQ(data->_errStrFunc, QByteArray(row.errStrFunc)) << row.function;
        EXPECT_EQ(data->_type, row.type) << row.function;
    }
}

TEST(MonitorWatch, ResolversFileLines)
{
    QTemporaryDir dir;
    TestLogCapture log;
    MON_LOG = log.id();
    // Blanks around both parts are trimmed, and the first of two lines for the same pattern wins.
    // A line without a colon is skipped, and so is one that names a class method. A built-in
    // recipe goes before the file's, so "curl_exec" keeps "curl_error".
    const QString file = TestFiles::write(dir.filePath("resolvers.txt"),
                                          " file_* :  my_file_error \n"
                                          "file_*:other_error\n"
                                          "mail_*:Mailer::lastError\n"
                                          "no colon here\n"
                                          "curl_*:not_the_builtin\n");
    KMFunctionErrorResolver resolver;
    resolver.init(QFile::encodeName(file));
    FunctionErrorResolveData* data = resolver.getMatchingResolveData("file_get_contents");
    ASSERT_TRUE(data);
    EXPECT_EQ(data->_errStrFunc, QByteArray("my_file_error"));
    EXPECT_EQ(data->_type, int(FunctionErrorResolveData::RESOLVE_SIMPLE));
    EXPECT_FALSE(resolver.getMatchingResolveData("mail_send"));
    EXPECT_EQ(resolver.getMatchingResolveData("curl_exec")->_errStrFunc, QByteArray("curl_error"));

    resolver.init(QFile::encodeName(dir.filePath("missing.txt")));
    // A missing file is logged and does not throw. The count of one also shows that the first init
    // opened its file without this message.
    EXPECT_EQ(log.linesWith("Unable to open").size(), 1);
    MON_LOG = KDebug::STDERR;
}

TEST(MonitorStatistics, KeysOfClusterSessions)
{
    KMStatistics* stats = KMStatistics::instance();
    // The statistics object is shared by the whole process, so the flag is set here and cleared
    // again below.
    stats->_isSessCluster = true;
    // In cluster mode only the last of the six parts between dashes is the key, here "XYZ". An id
    // without dashes is taken whole, and outside cluster mode nothing is cut off.
    stats->reportSessionStarted("a-b-c-d-e-XYZ");
    EXPECT_EQ(stats->currentSessionId(), QByteArray("XYZ"));
    stats->reportSessionStarted("10.0.0.1");
    EXPECT_EQ(stats->currentSessionId(), QByteArray("10.0.0.1"));
    stats->_isSessCluster = false;
    stats->reportSessionStarted("a-b-c-d-e-XYZ");
    EXPECT_EQ(stats->currentSessionId(), QByteArray("a-b-c-d-e-XYZ"));
}
