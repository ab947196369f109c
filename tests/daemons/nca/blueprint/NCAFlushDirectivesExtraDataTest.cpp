// The payload of the tasks that carry new directive values into a node.
#include "NCAFlushDirectivesExtraData.h"

#include "NCALog.h"
#include "TestLogCapture.h"

#include <gtest/gtest.h>

namespace {

class NCAFlushDirectivesExtraDataTest : public testing::Test
{
protected:
    void SetUp() override
    {
        previous = NCA_LOG;
        NCA_LOG = log.id();
    }
    void TearDown() override { NCA_LOG = previous; }

    TestLogCapture log;
    KDebug::StreamId previous = KDebug::STDERR;
};

TEST_F(NCAFlushDirectivesExtraDataTest, AFullPayload)
{
    const NCAFlushDirectivesExtraData data(R"({"phpVersions": ["7.2", "8.1"], "directives": [
        {"name": "memory_limit", "value": "128M"},
        {"name": "b", "value": "1", "section": "first"},
        {"name": "auditSequenceId", "value": "17"},
        {"name": "AuditSequenceId", "value": "x"},
        {"name": "b", "value": "2", "section": "second"},
        {"name": "a", "value": ""}]})");
    ASSERT_TRUE(data.valid);
    EXPECT_EQ(data.phpVersions, QStringList({"7.2", "8.1"}));
    EXPECT_EQ(data.auditSequenceId, 17);
    EXPECT_EQ(data.directives.keys(), QStringList({"AuditSequenceId", "a", "b", "memory_limit"}));
    const NCADirectiveInfo b = data.directives.value(QStringLiteral("b"));
    EXPECT_EQ(b.name, QStringLiteral("b"));
    EXPECT_EQ(b.value, QStringLiteral("2"));
    EXPECT_EQ(b.section, QStringLiteral("second"));
    EXPECT_TRUE(data.directives.value(QStringLiteral("memory_limit")).section.isEmpty());
    EXPECT_TRUE(log.text().isEmpty());
}

TEST_F(NCAFlushDirectivesExtraDataTest, ValidPayloadsWithLittleInThem)
{
    struct Case
    {
        const char* json;
        int audit;
    };
    const Case cases[] = {
        {R"({"directives": []})", 0},
        {R"({"directives": [{"name": "auditSequenceId", "value": "seventeen"}]})", 0},
        {R"({"directives": [{"name": "auditSequenceId", "value": "-3"}]})", -3},
        {R"({"phpVersions": [], "directives": []})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const NCAFlushDirectivesExtraData data(c.json);
        EXPECT_TRUE(data.valid);
        EXPECT_TRUE(data.directives.isEmpty());
        EXPECT_TRUE(data.phpVersions.isEmpty());
        EXPECT_EQ(data.auditSequenceId, c.audit);
    }
}

TEST_F(NCAFlushDirectivesExtraDataTest, RefusedPayloadsAreLoggedOnceAndStayInvalid)
{
    struct Case
    {
        QByteArray bytes;
        const char* logged;
    };
    const Case cases[] = {
        {"", "Received empty 'Apply Blueprint' extra data."},
        {"{}", "Could not find named object 'directives'"},
        {"not json", "Failed to parse 'Apply blueprint' extra data."},
        {R"({"directives": {}})", "Failed to parse 'Apply blueprint' extra data."},
        {R"({"directives": [{"name": "a", "value": "1"}, {"value": "2"}]})", "Could not find named object 'name'"},
        {R"({"directives": [{"name": "a", "value": 1}]})", "Failed to parse 'Apply blueprint' extra data."},
        {R"({"directives": [{"name": "a", "value": "1", "section": 2}]})", "Failed to parse"},
        {R"({"phpVersions": "7.2", "directives": []})", "Failed to parse"},
        {R"({"phpVersions": [7.2], "directives": []})", "Failed to parse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.toStdString());
        const int before = log.text().count(QLatin1Char('\n'));
        const NCAFlushDirectivesExtraData data(c.bytes);
        EXPECT_FALSE(data.valid);
        EXPECT_EQ(data.auditSequenceId, 0);
        const QStringList lines = log.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(before);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().contains(QLatin1String("ERROR")));
        EXPECT_TRUE(lines.first().contains(QLatin1String(c.logged))) << lines.first().toStdString();
    }
}

} // namespace
