// The toolbar's per-request limit of recorded errors, the access token's
// alphabet and the token taken out of the stored URL, in this process.

#include "KReqbarConfigHelper.h"
#include "KovoServerInfo.h"
#include "StatisticsGlobals.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

namespace {

TEST(KReqbarConfigHelper, ErrorsOfARequestAreCountedUpToTheLimit)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const KovoServerInfo info(root.path(), QString());
    statistics_globals.reqbar_globals.max_number_log_entries = 3;
    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE(request);
        // A new request starts counting again.
        KReqbarConfigHelper::requestInit(info, KDebug::STDERR);
        EXPECT_FALSE(KReqbarConfigHelper::isEnabledForCurrentRequest());
        std::vector<bool> answers;
        for (int i = 0; i < 5; ++i)
            answers.push_back(KReqbarConfigHelper::canCollectErrorsAndWarnings(KDebug::STDERR));
        EXPECT_EQ(answers, (std::vector<bool>{true, true, true, false, false}));
    }
    // Without oxlen.ini the limit is the start-up value.
    EXPECT_EQ(statistics_globals.reqbar_globals.max_number_log_entries, 3);
}

TEST(KReqbarConfigHelper, TokensAreLettersDigitsDashAndUnderscore)
{
    const struct {
        QString token;
        bool valid;
    } rows[] = {
        {"", true},
        {"aZ09-_", true},
        {QString(256, QLatin1Char('a')), true},
        {QString(257, QLatin1Char('a')), false},
        {"a;b", false},
        {"a\r\nSet-Cookie: x", false},
        {"\"><script>", false},
        {QString::fromUtf8("caf\u00e9"), false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(KReqbarConfigHelper::isValidToken(row.token), row.valid) << row.token.toUtf8().constData();
}

TEST(KReqbarConfigHelper, TheAccessTokenLeavesTheUrlAndTheRestStaysAsItWas)
{
    const struct {
        const char* url;
        const char* kept;
    } rows[] = {
        {"http://shop.example/cart.php", "http://shop.example/cart.php"},
        {"http://shop.example/cart.php?ncabt=tok", "http://shop.example/cart.php"},
        {"http://shop.example/cart.php?a=1&ncabt=tok&b=%20x", "http://shop.example/cart.php?a=1&b=%20x"},
        {"http://shop.example/cart.php?ncabt=tok&ncabt=again&a", "http://shop.example/cart.php?a"},
        // Names as PHP decodes them.
        {"http://shop.example/?nc%61bt=tok&x=1", "http://shop.example/?x=1"},
        {"http://shop.example/?ncabt&x=1#top", "http://shop.example/?x=1#top"},
        {"http://shop.example/?ncabt=tok#top", "http://shop.example/#top"},
        // Other names are no token.
        {"http://shop.example/?ncabtx=1&xncabt=2&NCABT=3", "http://shop.example/?ncabtx=1&xncabt=2&NCABT=3"},
        {"/cart.php?ncabt=tok", "/cart.php"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(KReqbarConfigHelper::withoutAccessToken(QString::fromLatin1(row.url)), QString::fromLatin1(row.kept))
            << row.url;
}

} // namespace
