// Transport URIs: unix, tcp and udp parse, nothing else does.
#include "KURI.h"
#include "TestLogCapture.h"

#include <gtest/gtest.h>

// Every row is parsed by a new object, so the members its scheme does not use show their initial
// values: empty host and port -1 for unix, empty path for tcp and udp.
TEST(KURI, ParsesTheThreeSchemes)
{
    const struct
    {
        // Blanks and tabs around the text are dropped before the scheme is looked at, as the
        // padded tcp row shows.
        QString uri;
        KURI::eScheme type;
        QString path;
        // The host ends at the first colon, so a bracketed IPv6 address is cut to "[". Without a
        // colon the whole text serves as host and as port text: "8080" gives host "8080" and port
        // 8080.
        QString host;
        // Port text that is not a number gives 0 and the parse still succeeds. No range is
        // enforced: 99999 is kept as it is.
        int port;
    } cases[] = {
        {QStringLiteral("unix://jobqueue.sock"), KURI::kUnix, QStringLiteral("jobqueue.sock"), QString(), -1},
        {QStringLiteral("unix:///tmp/a.sock"), KURI::kUnix, QStringLiteral("/tmp/a.sock"), QString(), -1},
        {QStringLiteral("unix://"), KURI::kUnix, QString(), QString(), -1},
        {QStringLiteral("  tcp://127.0.0.1:10060 \t"), KURI::kTcp, QString(), QStringLiteral("127.0.0.1"), 10060},
        {QStringLiteral("udp://h:53"), KURI::kUdp, QString(), QStringLiteral("h"), 53},
        {QStringLiteral("tcp://host:abc"), KURI::kTcp, QString(), QStringLiteral("host"), 0},
        {QStringLiteral("tcp://host:99999"), KURI::kTcp, QString(), QStringLiteral("host"), 99999},
        {QStringLiteral("tcp://:80"), KURI::kTcp, QString(), QString(), 80},
        {QStringLiteral("tcp://[::1]:80"), KURI::kTcp, QString(), QStringLiteral("["), 0},
        {QStringLiteral("tcp://8080"), KURI::kTcp, QString(), QStringLiteral("8080"), 8080},
    };
    for (const auto& c : cases) {
        KURI uri;
        EXPECT_TRUE(uri.parse(c.uri, KDebug::DEVNULL)) << c.uri.toStdString();
        EXPECT_TRUE(uri.isOk());
        EXPECT_EQ(uri.getUriType(), c.type) << c.uri.toStdString();
        EXPECT_EQ(uri.getPath(), c.path) << c.uri.toStdString();
        EXPECT_EQ(uri.getHost(), c.host) << c.uri.toStdString();
        EXPECT_EQ(uri.getPort(), c.port) << c.uri.toStdString();
    }
}

TEST(KURI, RejectsOtherSchemesAndLogsWhy)
{
    const struct
    {
        QString uri;
        // Schemes are matched by case, so "TCP" is unknown. Text without "://" is logged at debug
        // level, not as a warning.
        QString logged;
    } cases[] = {
        {QStringLiteral("TCP://host:1"), QStringLiteral("WARNING] Invalid uri: TCP://host:1 . Unknown scheme: TCP ")},
        {QStringLiteral("ftp://host:21"), QStringLiteral("WARNING] Invalid uri: ftp://host:21 . Unknown scheme: ftp ")},
        {QStringLiteral("://x"), QStringLiteral("WARNING] Invalid uri: ://x . Unknown scheme:  ")},
        {QStringLiteral("/tmp/sock"), QStringLiteral("DBG1] Invalid uri. Missing scheme. URI /tmp/sock ")},
    };
    for (const auto& c : cases) {
        TestLogCapture log;
        KURI uri;
        EXPECT_FALSE(uri.parse(c.uri, log.id())) << c.uri.toStdString();
        EXPECT_FALSE(uri.isOk());
        EXPECT_EQ(log.linesWith(c.logged).size(), 1) << log.text().toStdString();
    }

    TestLogCapture log;
    KURI uri;
    // A missing port is only warned about: the parse succeeds, and "nodeport" read as a number
    // gives 0.
    EXPECT_TRUE(uri.parse(QStringLiteral("tcp://nodeport"), log.id()));
    EXPECT_EQ(uri.getHost(), QStringLiteral("nodeport"));
    EXPECT_EQ(uri.getPort(), 0);
    EXPECT_EQ(log.linesWith(QStringLiteral("WARNING] Invalid uri: tcp://nodeport .Missing port number ")).size(), 1);
}

TEST(KURI, ReparsingKeepsUnusedFieldsAndAFailureClearsOk)
{
    KURI uri;
    ASSERT_TRUE(uri.parse(QStringLiteral("tcp://h:1"), KDebug::DEVNULL));
    ASSERT_TRUE(uri.parse(QStringLiteral("unix:///s"), KDebug::DEVNULL));
    EXPECT_EQ(uri.getHost(), QStringLiteral("h"));
    EXPECT_EQ(uri.getPort(), 1);
    EXPECT_EQ(uri.getPath(), QStringLiteral("/s"));
    EXPECT_EQ(uri.getScheme(), QStringLiteral("unix"));

    // A failed parse has already stored the new scheme but leaves the type of the earlier unix
    // parse, so the type means something only while isOk() is true.
    EXPECT_FALSE(uri.parse(QStringLiteral("ftp://x:2"), KDebug::DEVNULL));
    EXPECT_FALSE(uri.isOk());
    EXPECT_EQ(uri.getScheme(), QStringLiteral("ftp"));
    EXPECT_EQ(uri.getUriType(), KURI::kUnix);
}
