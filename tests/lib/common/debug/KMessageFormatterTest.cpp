/*
 * Loads a small XML catalogue into the one KMessageFormatter of the process and checks the formats
 * it returns by number and by name, up to a finished log line. There is no instance until
 * initFromXml has run, and a later load changes nothing, so the order of calls inside a test
 * matters. A lookup that finds nothing returns a text naming the id and not an empty string.
 */
#include "KMessageFormatter.h"
#include "ForkedChild.h"
#include "KDebug.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace
{

// Messages count only at the depth root, group, message; those nested deeper or directly under the
// root are left out. Two share the number 204, and "Kn_Refused" and "KN_REFUSED" are one name when
// case is ignored, so both lookups have a duplicate to settle.
const char kCatalogue[] = R"(<?xml version="1.0"?>
<user-messages>
  <success>
    <message id="100" name="KN_OK" format="Done"/>
  </success>
  <fatal>
    <message id="203" name="KN_CONNECT_TIMEOUT" format="Connection timed-out after %1 ms"/>
    <message id="204" name="Kn_Refused" format="first"/>
    <message id="204" name="KN_REFUSED_AGAIN" format="second"/>
    <message id="205" name="KN_REFUSED" format="later name wins"/>
    <deeper><message id="300" name="TOO_DEEP" format="not loaded"/></deeper>
    <message name="NO_ID" format="no id"/>
    <message id="x7" name="BAD_ID" format="bad id"/>
  </fatal>
  <message id="301" name="DIRECTLY_UNDER_ROOT" format="not loaded"/>
</user-messages>
)";

// The catalogue is process-wide and loads once; every test case runs in a
// child process of its own.
TEST(KMessageFormatterTest, LoadsOnceAndResolvesIds)
{
    ForkedChild::runTest([&]() {
        EXPECT_EQ(KMessageFormatter::getInstance(), nullptr);
        KMessageFormatter::initFromXml(QString::fromLatin1(kCatalogue));
        const KMessageFormatter* formatter = KMessageFormatter::getInstance();
        ASSERT_NE(formatter, nullptr);
        // This message has the usual depth and a number already in use, so a second load that took
        // effect should show up as "replaced" in the checks of 203.
        KMessageFormatter::initFromXml(QStringLiteral("<a><b><m id=\"203\" name=\"x\" format=\"replaced\"/></b></a>"));
        EXPECT_EQ(KMessageFormatter::getInstance(), formatter);

        EXPECT_EQ(formatter->resolveMessageFormat(203u), QStringLiteral("Connection timed-out after %1 ms"));
        // The format keeps its %1; filling it in is left to the caller.
        EXPECT_EQ(formatter->resolveMessageFormat(203u).arg(5000),
                  QStringLiteral("Connection timed-out after 5000 ms"));
        EXPECT_EQ(formatter->resolveMessageFormat(100u), QStringLiteral("Done"));
        EXPECT_EQ(formatter->resolveMessageFormat(204u), QStringLiteral("second")) << "the later message wins";
        // NO_ID and BAD_ID both land on 0, and BAD_ID comes later in the text, so its format is
        // the one kept.
        EXPECT_EQ(formatter->resolveMessageFormat(0u), QStringLiteral("bad id")) << "missing or bad ids count as 0";
        EXPECT_EQ(formatter->resolveMessageFormat(300u), QStringLiteral("Unsupported message Id: 300"));
        EXPECT_EQ(formatter->resolveMessageFormat(301u), QStringLiteral("Unsupported message Id: 301"));
        // The largest 32-bit value has to be printed as unsigned, not as -1.
        EXPECT_EQ(formatter->resolveMessageFormat(4294967295u), QStringLiteral("Unsupported message Id: 4294967295"));

        // Names are found whatever their case.
        EXPECT_EQ(formatter->resolveMessageFormat(QStringLiteral("kn_connect_timeout")),
                  QStringLiteral("Connection timed-out after %1 ms"));
        EXPECT_EQ(formatter->resolveMessageFormat(QStringLiteral("KN_REFUSED")), QStringLiteral("later name wins"));
        EXPECT_EQ(formatter->resolveMessageFormat(QStringLiteral("TOO_DEEP")),
                  QStringLiteral("Unsupported message Id: TOO_DEEP"));
    });
}

TEST(KMessageFormatterTest, MalformedXmlGivesAnEmptyCatalogue)
{
    ForkedChild::runTest([&]() {
        // The text breaks off after a readable id, yet nothing of it is kept. The instance exists
        // all the same, so callers get the "Unsupported" text and not a null pointer.
        KMessageFormatter::initFromXml(QStringLiteral("<user-messages><fatal><message id=\"203\""));
        ASSERT_NE(KMessageFormatter::getInstance(), nullptr);
        EXPECT_EQ(KMessageFormatter::getInstance()->resolveMessageFormat(203u),
                  QStringLiteral("Unsupported message Id: 203"));
    });
}

TEST(KMessageFormatterTest, LogLineCarriesTheZeroPaddedId)
{
    ForkedChild::runTest([&]() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("ids.log"));
        const KDebug::StreamId stream = KDebug::registerStream("ids", QFile::encodeName(path));
        KMessageFormatter::initFromXml(QString::fromLatin1(kCatalogue));
        KLOG_EX(203, stream, KDebug::KERROR) << KMessageFormatter::getInstance()->resolveMessageFormat(203u).arg(250);
        KLOG_EX(123456, stream, KDebug::KERROR) << "wide"
                                                << "id";
        // Only after both lines are written, as an unregistered stream swallows what is sent to
        // it.
        KDebug::unregisterStream(stream);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = f.readAll().split('\n');
        // Guards the two index accesses below. Only line ends are compared, because each line
        // begins with a time stamp that varies.
        ASSERT_GE(lines.size(), 2);
        EXPECT_TRUE(lines[0].endsWith(" ERROR] 00203: Connection timed-out after 250 ms ")) << lines[0].constData();
        EXPECT_TRUE(lines[1].endsWith(" ERROR] 123456: wide id ")) << lines[1].constData();
    });
}

} // namespace
