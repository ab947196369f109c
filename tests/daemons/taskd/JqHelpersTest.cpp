#include "JqHelpers.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

TEST(JqHelpers, JsonStringEscapesControlBytesAndKeepsTheRest)
{
    const struct {
        QByteArray in;
        QByteArray out;
    } cases[] = {
        {QByteArray(), "\"\""},
        {"\t", "\"\\t\""},
        {"\b\n\f\r", "\"\\b\\n\\f\\r\""},
        {QByteArray("\x0b", 1), "\"\\u000B\""},
        {QByteArray("\x1b\x00", 2), "\"\\u001B\\u0000\""},
        {"a/b", "\"a\\/b\""},
        {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o\\/\""},
        {"\xc3\xa9\x7f", "\"\xc3\xa9\x7f\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonString(c.in), c.out) << c.in.toHex().constData();
}

TEST(JqHelpers, DatesRoundTripAndTheFormIsStrict)
{
    const QDateTime time(QDate(2024, 3, 5), QTime(7, 8, 9, 450));
    EXPECT_EQ(jqFormatDate(time), QStringLiteral("2024-03-05 07:08:09"));
    EXPECT_EQ(jqParseDate(QStringLiteral("2024-03-05 07:08:09")), QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9)));
    for (const char* bad : {"2024-03-05T07:08:09", "", "2024-03-05 07:08", "2024-13-05 07:08:09", "2024-03-05 07:08:09Z"})
        EXPECT_FALSE(jqParseDate(QLatin1String(bad)).isValid()) << bad;
    EXPECT_EQ(jqFormatDate(QDateTime()), QString());
}

TEST(JqHelpers, OptionsElementKinds)
{
    const QString options = QStringLiteral(
        R"({"s":"text","n":2.5,"t":true,"z":null,"o":{"a":1},"l":[1],"env":{"A":"1","B":2},"validate_ssl":"1"})");
    EXPECT_EQ(jqGetElementFromOptionsJson(options, QStringLiteral("s")), QVariant(QStringLiteral("text")));
    EXPECT_EQ(jqGetElementFromOptionsJson(options, QStringLiteral("n")), QVariant(2.5));
    EXPECT_EQ(jqGetElementFromOptionsJson(options, QStringLiteral("t")), QVariant(true));
    for (const char* key : {"z", "o", "l", "missing", "a"})
        EXPECT_FALSE(jqGetElementFromOptionsJson(options, QLatin1String(key)).isValid()) << key;
    EXPECT_EQ(jqGetEnvFromOptionsJson(options), (QList<QString>{QStringLiteral("A=1"), QStringLiteral("B=2")}));
    EXPECT_EQ(jqGetValidateSslFromOptionsJson(QStringLiteral("{}")), 0);
    EXPECT_EQ(jqGetValidateSslFromOptionsJson(QStringLiteral(R"({"validate_ssl":true})")), 1);

    for (const char* bad : {"", "{", "not json"})
        EXPECT_TRUE(thrownText([&] { jqGetElementFromOptionsJson(QLatin1String(bad), QStringLiteral("s")); })
                        .startsWith(QStringLiteral("Cannot parse json at 'options': %1. ").arg(QLatin1String(bad))))
            << bad;
}
