// Where the toolbar's templates go in a page: the header's insertion point
// and the footer's, at byte level and without regard to tag case.

#include "ReqbarHtmlScanner.h"

#include <gtest/gtest.h>

namespace {

/// The page with "[H]" at the header point (or "-" when there is none).
std::string markHeader(const char* page)
{
    QByteArray text(page);
    const int at = ReqbarHtmlScanner::headerPoint(text);
    return at < 0 ? std::string("-") : text.insert(at, "[H]").toStdString();
}

std::string markFooter(const char* page, bool mayFollowBodyStart)
{
    QByteArray text(page);
    const int at = ReqbarHtmlScanner::footerPoint(text, mayFollowBodyStart);
    return at < 0 ? std::string("-") : text.insert(at, "[F]").toStdString();
}

TEST(ReqbarHtmlScanner, HeaderGoesAfterTheHeadOrItsMetaCharsetElseAfterTheBody)
{
    const struct {
        const char* page;
        const char* marked;
    } rows[] = {
        {"<html><head><meta charset=\"utf-8\"><title>t</title></head><body>b</body></html>",
         "<html><head><meta charset=\"utf-8\">[H]<title>t</title></head><body>b</body></html>"},
        {"<html><HEAD><title>t</title></Head><body>b</body></html>",
         "<html><HEAD>[H]<title>t</title></Head><body>b</body></html>"},
        {"<html><head lang=\"en\"><meta charset=utf-8><title>t</title></head>",
         "<html><head lang=\"en\"><meta charset=utf-8>[H]<title>t</title></head>"},
        {"<html><head lang=\"en\"><title>t</title></head>", "<html><head lang=\"en\">[H]<title>t</title></head>"},
        // A meta charset element after the head is not the head's.
        {"<html><head></head><meta charset=x><body></body>", "<html><head>[H]</head><meta charset=x><body></body>"},
        // At index 0 the head's meta element does not move the point.
        {"<head><meta charset=x></head>", "<head>[H]<meta charset=x></head>"},
        {"<html><body class=\"shop\">text</body></html>", "<html><body class=\"shop\">[H]text</body></html>"},
        {"<html><BODY>text</BODY></html>", "<html><BODY>[H]text</BODY></html>"},
        // Not closed yet: the page is held back.
        {"<html><head><title>t</title>", "-"},
        {"<html><body>text", "-"},
        {"plain text", "-"},
        {"", "-"},
        // "<header>" is no head tag, "<head >" needs attributes.
        {"<html><header>x</header><body></body>", "<html><header>x</header><body>[H]</body>"},
        {"<head >></head>", "<head >>[H]</head>"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(markHeader(row.page), row.marked) << row.page;
}

TEST(ReqbarHtmlScanner, FooterGoesBeforeTheLastClosingBodyOrHtml)
{
    const struct {
        const char* page;
        bool mayFollowBodyStart;
        const char* marked;
    } rows[] = {
        {"<body>a</body><p>x</p></BODY></html>", false, "<body>a</body><p>x</p>[F]</BODY></html>"},
        {"<html><body>a</HTML>", false, "<html><body>a[F]</HTML>"},
        {"<html><body>a", false, "-"},
        {"<html><body>a", true, "<html><body>[F]a"},
        // Index 0 never counts.
        {"</body>rest", false, "-"},
        {"<body>rest", true, "-"},
        {"", true, "-"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(markFooter(row.page, row.mayFollowBodyStart), row.marked) << row.page;
}

TEST(ReqbarHtmlScanner, BytesOutsideAsciiAreNeverTakenForTags)
{
    // UTF-8 and 8-bit bytes around the tags; no case folding of them.
    const QByteArray page = QByteArray("\xc3\xa9<HEAD>\xe9\xff</HEAD>\x81");
    EXPECT_EQ(ReqbarHtmlScanner::headerPoint(page), 8);
    EXPECT_EQ(ReqbarHtmlScanner::indexOfNoCase(QByteArray("\xc9<b"), "<b"), 1);
    EXPECT_EQ(ReqbarHtmlScanner::indexOfNoCase(QByteArray("<B<b"), "<b", 1), 2);
    EXPECT_EQ(ReqbarHtmlScanner::lastIndexOfNoCase(QByteArray("</BODY></body>"), "</body>"), 7);
}

// The searches read blocks of bytes at a time: against a plain scan, on
// texts of every length around the block size, with the needle (or a part of
// it) at every place, in both cases.
TEST(ReqbarHtmlScanner, SearchesAgreeWithAPlainScanAtEveryLengthAndPlace)
{
    const auto plain = [](const QByteArray& text, const char* needle, int from, bool last) {
        const int n = int(strlen(needle));
        int found = -1;
        for (int i = qMax(0, from); i + n <= text.size(); ++i) {
            if (text.mid(i, n).toLower() == QByteArray(needle)) {
                found = i;
                if (!last)
                    break;
            }
        }
        return found;
    };
    const char* needles[] = {"</body>", "<head>", "<meta charset=", "b", "</"};
    const char* inserts[] = {"</BODY>", "</body>", "<Head>", "<META CHARSET=", "</bo", "<", "B"};
    for (int length = 0; length <= 50; ++length) {
        for (const char* insert : inserts) {
            for (int at = 0; at <= length; at += 3) {
                QByteArray text(length, 'x');
                for (int i = 5; i < length; i += 7)
                    text[i] = '<'; // false starts
                text.insert(at, insert);
                for (const char* needle : needles) {
                    ASSERT_EQ(ReqbarHtmlScanner::lastIndexOfNoCase(text, needle), plain(text, needle, 0, true))
                        << text.constData() << " / " << needle;
                    for (int from : {0, 1, at, at + 1, text.size()}) {
                        ASSERT_EQ(ReqbarHtmlScanner::indexOfNoCase(text, needle, from), plain(text, needle, from, false))
                            << text.constData() << " / " << needle << " from " << from;
                    }
                }
            }
        }
    }
}

} // namespace
