// The process-wide statement catalogue.
#include "KDbConfigReader.h"
#include "KDbTestSupport.h"

#include <QtCore/QTextStream>

#include <gtest/gtest.h>

#include <deque>

namespace
{
QTextStreamPtr_t textStream(const QString& text)
{
    // The stream reads from a string that must outlive it.
    // A deque keeps its elements in place as it grows.
    static std::deque<QString> keep;
    keep.push_back(text);
    return QTextStreamPtr_t(new QTextStream(&keep.back(), QIODevice::ReadOnly));
}
} // namespace

TEST(KDbConfigReader, MergesStatementsAndLaterTextsWin)
{
    KDbConfigReader* catalogue = KDbConfigReader::instance();
    ASSERT_EQ(catalogue, KDbConfigReader::instance());

    catalogue->parse(textStream(QStringLiteral(
        "<KDb>"
        "<statement name=\"get_status\" sql=\"SELECT status FROM q WHERE id &gt; :id AND a &lt; 3 AND b = &quot;x&quot; &amp;\"/>"
        "<statement name=\"dup\" sql=\"SELECT 1\"/>"
        "<statement name=\"dup\" sql=\"SELECT 2\"/>"
        "<other name=\"ignored\" sql=\"SELECT 9\"/>"
        "<statement sql=\"SELECT unnamed\"/>"
        "</KDb>")));
    EXPECT_EQ(catalogue->getStatement(QStringLiteral("get_status")),
              QStringLiteral("SELECT status FROM q WHERE id > :id AND a < 3 AND b = \"x\" &"));
    EXPECT_EQ(catalogue->getStatement(QStringLiteral("dup")), QStringLiteral("SELECT 2"));
    EXPECT_TRUE(catalogue->getStatement(QStringLiteral("ignored")).isEmpty());
    EXPECT_EQ(catalogue->getStatement(QString()), QStringLiteral("SELECT unnamed"));
    EXPECT_TRUE(catalogue->getStatement(QStringLiteral("unknown")).isEmpty());

    // A second catalogue (another pool's) replaces shared names for the whole process.
    catalogue->parse(textStream(QStringLiteral(
        "<Other><group><statement name=\"dup\" sql=\"SELECT 3\"/></group>"
        "<statement name=\"multi\" sql=\"SELECT a\n FROM t\"/></Other>")));
    EXPECT_EQ(catalogue->getStatement(QStringLiteral("dup")), QStringLiteral("SELECT 3"));
    EXPECT_EQ(catalogue->getStatement(QStringLiteral("multi")), QStringLiteral("SELECT a  FROM t"));
    EXPECT_EQ(catalogue->getStatement(QStringLiteral("get_status")).left(6), QStringLiteral("SELECT"));
}

TEST(KDbConfigReader, MalformedOrMissingTextKeepsEarlierEntries)
{
    KDbConfigReader* catalogue = KDbConfigReader::instance();
    catalogue->parse(textStream(QStringLiteral("<KDb><statement name=\"keep\" sql=\"SELECT 1\"/></KDb>")));
    catalogue->parse(textStream(QStringLiteral("<KDb><statement name=\"keep\" sql=\"SELECT 2\"/>")));
    catalogue->parse(textStream(QStringLiteral("not xml at all")));
    catalogue->parse(QTextStreamPtr_t());
    EXPECT_EQ(catalogue->getStatement(QStringLiteral("keep")), QStringLiteral("SELECT 1"));

    // A stream is consumed: handing the same one over again adds nothing.
    QTextStreamPtr_t stream = textStream(QStringLiteral("<KDb><statement name=\"once\" sql=\"SELECT 5\"/></KDb>"));
    catalogue->parse(stream);
    catalogue->parse(stream);
    EXPECT_EQ(catalogue->getStatement(QStringLiteral("once")), QStringLiteral("SELECT 5"));
}
