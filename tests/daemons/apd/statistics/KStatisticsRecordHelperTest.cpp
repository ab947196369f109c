#include "APDStatsLog.h"
#include "KStatisticsRecord.h"
#include "KStatisticsRecordHelper.h"
#include "TestLogCapture.h"

#include <gtest/gtest.h>

namespace {

BrowsersDictionaryItem browser(qint32 id, const char* name, const char* expression)
{
    BrowsersDictionaryItem item;
    item.id = id;
    item.name = QString::fromLatin1(name);
    item.userAgentString = QString::fromLatin1(expression);
    return item;
}

OsDictionaryItem os(qint32 id, const char* name, const char* expression, bool mobile)
{
    OsDictionaryItem item;
    item.id = id;
    item.name = QString::fromLatin1(name);
    item.userAgentString = QString::fromLatin1(expression);
    item.mobile = mobile;
    return item;
}

KStatisticsRecord record(qint32 type, qint32 subType = 7)
{
    KStatisticsRecord r;
    r.type = type;
    r.subType = subType;
    return r;
}

class KStatisticsRecordHelperTest : public ::testing::Test
{
protected:
    void SetUp() override { STATS_LOG = _log.id(); }
    void TearDown() override { STATS_LOG = KDebug::STDERR; }

    // The browser id a fresh helper gives a type-47 record.
    qint32 browserId(const QList<BrowsersDictionaryItem>& browsers, const char* userAgent)
    {
        KStatisticsRecordHelper helper;
        KStatisticsRecord r = record(KStatisticsRecord::General_UserAgentBrowserDistribution);
        helper.consumeUserAgentBrowser(r, QString::fromLatin1(userAgent), browsers, {});
        return r.subType;
    }

    int expressionErrors() const { return _log.linesWith(QStringLiteral("Error in matching expression:")).size(); }

    TestLogCapture _log;
};

TEST_F(KStatisticsRecordHelperTest, BrowserIsFirstMatchInListOrderElseLastOther)
{
    const struct
    {
        const char* name;
        QList<BrowsersDictionaryItem> list;
        const char* userAgent;
        qint32 id;
    } cases[] = {
        {"first match after Other", {browser(1, "Other", ""), browser(2, "A", "Fire"), browser(3, "B", "fox")},
         "Firefox/99", 2},
        {"Other when nothing matches", {browser(2, "A", "Chrome"), browser(1, "Other", "")}, "Firefox", 1},
        {"the later of two Others", {browser(1, "Other", ""), browser(2, "A", "Chrome"), browser(3, "Other", "")},
         "Firefox", 3},
        {"case does not matter", {browser(4, "A", "mozilla")}, "MOZILLA/5.0", 4},
        {"found anywhere", {browser(5, "A", "gecko")}, "Mozilla/5.0 (X11) Gecko/2010 Firefox", 5},
        {"an Other's expression is never evaluated", {browser(6, "Other", "Fire"), browser(7, "A", "fox")},
         "Firefox", 7},
        {"a regular expression", {browser(8, "A", "^Opera/[0-9]+\\.")}, "Opera/9.80 (X11)", 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(browserId(c.list, c.userAgent), c.id) << c.name;
}

TEST_F(KStatisticsRecordHelperTest, EntryTypesChangeByMobileFlagOrTakeTheDictionaryId)
{
    const QList<BrowsersDictionaryItem> browsers = {browser(11, "Safari", "Safari"), browser(10, "Other", "")};
    const QList<OsDictionaryItem> oses = {os(21, "iOS", "iPhone", true), os(22, "Linux", "Linux", false),
                                          os(20, "Other", "", false)};
    const char* mobileAgent = "Mozilla/5.0 (iPhone) Safari";
    const char* desktopAgent = "Mozilla/5.0 (Linux) Safari";
    const struct
    {
        qint32 type;
        const char* userAgent;
        qint32 newType;
        qint32 newSubType;
    } cases[] = {
        {33, mobileAgent, 55, 7}, {33, desktopAgent, 33, 7}, {40, mobileAgent, 51, 7}, {40, desktopAgent, 40, 7},
        {41, mobileAgent, 52, 7}, {41, desktopAgent, 41, 7}, {42, mobileAgent, 53, 7}, {42, desktopAgent, 42, 7},
        {50, mobileAgent, 54, 7}, {50, desktopAgent, 50, 7}, {56, mobileAgent, 57, 7}, {56, desktopAgent, 56, 7},
        {47, mobileAgent, 47, 11}, {47, desktopAgent, 47, 11}, {47, "curl/7", 47, 10},
        {48, mobileAgent, 48, 21}, {48, desktopAgent, 48, 22}, {48, "curl/7", 48, 20},
        {35, mobileAgent, 35, 7}, {1, mobileAgent, 1, 7},
    };
    KStatisticsRecordHelper helper;
    for (const auto& c : cases) {
        KStatisticsRecord r = record(c.type);
        r.counter = 3;
        r.userAgent = c.userAgent;
        helper.consumeUserAgentBrowser(r, QString::fromLatin1(c.userAgent), browsers, oses);
        EXPECT_EQ(r.type, c.newType) << c.type << " " << c.userAgent;
        EXPECT_EQ(r.subType, c.newSubType) << c.type << " " << c.userAgent;
        EXPECT_EQ(r.counter, 3);
        EXPECT_EQ(r.userAgent, QByteArray(c.userAgent));
    }
}

TEST_F(KStatisticsRecordHelperTest, InvalidExpressionIsLoggedAndNeverMatches)
{
    const QList<BrowsersDictionaryItem> browsers = {browser(1, "Broken", "(unclosed"), browser(2, "A", "unclosed"),
                                                    browser(3, "Other", "")};
    EXPECT_EQ(browserId(browsers, "(unclosed"), 2);
    const QStringList lines = _log.linesWith(QStringLiteral("Error in matching expression:"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("ERROR")));
    EXPECT_TRUE(lines[0].contains(QStringLiteral("Error in matching expression: (unclosed")));
}

TEST_F(KStatisticsRecordHelperTest, EmptyDictionariesLeaveTheRecordAsItIs)
{
    KStatisticsRecordHelper helper;
    for (qint32 type : {41, 47, 48}) {
        KStatisticsRecord r = record(type, 7);
        helper.consumeUserAgentBrowser(r, QStringLiteral("Mozilla (iPhone)"), {}, {});
        EXPECT_EQ(r.type, type);
        EXPECT_EQ(r.subType, 7);
    }
}

TEST_F(KStatisticsRecordHelperTest, CacheKeepsTheLastHundredUserAgents)
{
    // The broken row logs once per walk of the dictionary, so the log counts walks.
    const QList<BrowsersDictionaryItem> browsers = {browser(1, "Broken", "(")};
    const QList<OsDictionaryItem> oses = {os(2, "Other", "", false)};
    KStatisticsRecordHelper helper;
    auto classify = [&](int n) {
        KStatisticsRecord r = record(48);
        helper.consumeUserAgentBrowser(r, QStringLiteral("agent %1").arg(n), browsers, oses);
        EXPECT_EQ(r.subType, 2);
    };

    for (int n = 0; n < 100; ++n)
        classify(n);
    EXPECT_EQ(expressionErrors(), 100);
    classify(0); // a hit: agent 0 becomes the most recently used
    EXPECT_EQ(expressionErrors(), 100);
    classify(100); // the 101st text evicts agent 1, the least recently used
    EXPECT_EQ(expressionErrors(), 101);
    classify(0);
    EXPECT_EQ(expressionErrors(), 101);
    classify(1);
    EXPECT_EQ(expressionErrors(), 102);

    // The text is compared exactly.
    KStatisticsRecord r = record(48);
    helper.consumeUserAgentBrowser(r, QStringLiteral("AGENT 0"), browsers, oses);
    EXPECT_EQ(expressionErrors(), 103);
}

TEST_F(KStatisticsRecordHelperTest, CachedClassificationOutlivesNewDictionaries)
{
    KStatisticsRecordHelper helper;
    KStatisticsRecord r = record(47);
    helper.consumeUserAgentBrowser(r, QStringLiteral("Firefox"), {browser(1, "A", "Firefox")}, {});
    EXPECT_EQ(r.subType, 1);
    r = record(47);
    helper.consumeUserAgentBrowser(r, QStringLiteral("Firefox"), {browser(9, "B", "Firefox")}, {});
    EXPECT_EQ(r.subType, 1);
}

} // namespace
