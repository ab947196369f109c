/*
 * Checks how the aggregation key of an event is computed. The descriptor turns an event type into
 * an ordered list of attributes, and the handler reads those values from the report's current
 * event and request, joins their bytes and digests them. The helpers fill a report and run the
 * calculation on it. The tests then compare the key with a digest built by hand or with the key of
 * another report, so the report must be filled before the key is asked for.
 */
#include "KMD5.h"
#include "KMEventAggKeyDescriptor.h"
#include "KMEventHandler.h"
#include "KMEventsReport.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>
#include <QtCore/QtEndian>


using D = KMonitorDefines;

namespace
{
// Integers enter the digest as four raw bytes, lowest first, so 40 becomes 28 00 00 00 on a host
// of either byte order. The explicit length is needed because the bytes contain zeros.
QByteArray le32(qint32 value)
{
    const qint32 little = qToLittleEndian(value);
    return QByteArray(reinterpret_cast<const char*>(&little), 4);
}

// Gives a value to every attribute that the function-error list names. The PHP version is set on
// the request, the rest on the event.
KMEvent& functionError(KMEventsReport& report, qint32 line)
{
    report.getRequest().setPhpVersion("7.2");
    KMEvent& e = report.newEvent();
    e.setEventType(D::ET_FUNCTION_ERROR);
    e.setMatchedRule(12, "rule", "");
    e.setSeverity(D::ES_SEVERE);
    e.setAggHint("hint");
    e.setLocFileName("/var/www/a.php");
    e.setLocLine(line);
    e.setLocFunctionName("fopen");
    return e;
}

// Works on the report's current event only. The unique flag shapes the attribute list, while the
// route flag belongs to the handler and decides which request value is read.
AggKey_t keyOf(KMEventsReport& report, bool unique = false, bool route = false)
{
    KMEventAggKeyDescriptor descriptor(unique);
    KMEventHandler handler(route);
    handler.setEvent(&report);
    return handler.calcAggregationKey(descriptor);
}
} // namespace

TEST(KMEventAggKeyDescriptor, ListsFollowTheCommonStartAndTheTypeTable)
{
    KMEventAggKeyDescriptor plain(false);
    EXPECT_EQ(plain.getDescriptor(D::ET_FUNCTION_SLOW_EXEC), (Attributes_t{D::VL_EVENT_TYPE, D::VL_MATCHED_RULE_ID,
                                                                           D::VL_EVENT_SEVERITY, D::VL_AGG_HINT,
                                                                           D::VL_LOC_FILE_NAME, D::VL_LOC_LINE,
                                                                           D::VL_LOC_FUNCTION_NAME, D::VL_PHP_VERSION}));
    // Node events carry the random seed even when unique mode is off, and no source location.
    EXPECT_EQ(plain.getDescriptor(D::ET_KSM_NODE_ADDED_SUCCESSFULLY),
              (Attributes_t{D::VL_EVENT_TYPE, D::VL_MATCHED_RULE_ID, D::VL_EVENT_SEVERITY, D::VL_AGG_HINT,
                            D::VL_ATT_RANDOM_SEED, D::VL_REPORTER_AGG_HINT}));
    // Four common attributes, then the URL or route, the application and the PHP version, each
    // listed twice: 4 + 3 * 2 = 10.
    EXPECT_EQ(plain.getDescriptor(D::ET_REQUEST_SLOW_EXEC).size(), 10u);
    EXPECT_EQ(plain.getDescriptor(D::ET_DEPL_APP_ROLLBACKED_ERROR).back(), D::VL_REPORTER_AGG_HINT);
    // A type without a list of its own does not even get the common start.
    EXPECT_TRUE(plain.getDescriptor(D::ET_NONE).empty());

    KMEventAggKeyDescriptor unique(true);
    EXPECT_EQ(unique.getDescriptor(D::ET_CUSTOM).front(), D::VL_ATT_RANDOM_SEED);
    // The seed leads the list already; the node types do not name it twice.
    EXPECT_EQ(unique.getDescriptor(D::ET_KSM_NODE_ENABLED),
              (Attributes_t{D::VL_ATT_RANDOM_SEED, D::VL_EVENT_TYPE, D::VL_MATCHED_RULE_ID, D::VL_EVENT_SEVERITY,
                            D::VL_AGG_HINT, D::VL_REPORTER_AGG_HINT}));
}

TEST(KMEventHandler, KeyIsTheDigestOfTheListedValuesInOrder)
{
    KMEventsReport report(0, 0);
    functionError(report, 40);
    // The operands must stand in the descriptor's order, since the digest depends on it. Strings
    // add their bare bytes, without length or terminator.
    const QByteArray expected = le32(D::ET_FUNCTION_ERROR) + le32(12) + le32(D::ES_SEVERE) + "hint" +
                                "/var/www/a.php" + le32(40) + "fopen" + "7.2";
    const AggKey_t key = keyOf(report);
    EXPECT_EQ(key, KMD5::hash(expected));
    // The calculation also stores the key in the event, besides returning it.
    EXPECT_EQ(report.getCurrentEvent().getAggKey(), key);
    EXPECT_EQ(key.size(), 32);
    EXPECT_TRUE(QString::fromLatin1(key).contains(QRegularExpression(QStringLiteral("^[0-9A-F]{32}$"))));
}

TEST(KMEventHandler, SameValuesSameKeyAndAnyDifferenceChangesIt)
{
    KMEventsReport first(0, 0), same(0, 0), otherLine(0, 0);
    functionError(first, 40);
    functionError(same, 40);
    functionError(otherLine, 41);
    EXPECT_EQ(keyOf(first), keyOf(same));
    EXPECT_NE(keyOf(first), keyOf(otherLine));
}

TEST(KMEventHandler, ValuesAreConcatenatedWithoutSeparators)
{
    // Type 0 lists the class right before the file name.
    KMEventsReport a(0, 0), b(0, 0);
    for (auto* r : {&a, &b}) {
        KMEvent& e = r->newEvent();
        e.setEventType(D::ET_CUSTOM);
        e.setLocLine(3);
    }
    // Both reports yield the bytes "MyClassX/f.php" at this place: "MyClassX" + "/f.php" here,
    // "MyClass" + "X/f.php" below.
    a.getCurrentEvent().setAttClass("MyClassX");
    a.getCurrentEvent().setLocFileName("/f.php");
    b.getCurrentEvent().setAttClass("MyClass");
    b.getCurrentEvent().setLocFileName("X/f.php");
    EXPECT_EQ(keyOf(a), keyOf(b));
}

TEST(KMEventHandler, RequestEventsUseTheRouteOrTheUrl)
{
    auto slowRequest = [](KMEventsReport& report, const QByteArray& uri, const RequestComponents_t& route) {
        report.getRequest().setRequestData("/index.php", "h", "h", uri, false, true);
        report.getRequest().setRequestRoute(route);
        report.getRequest().setAppId(5);
        report.getRequest().setPhpVersion("7.1");
        report.newEvent().setEventType(D::ET_REQUEST_SLOW_EXEC);
    };
    const RequestComponents_t route{{"controller", "user"}, {"action", "view"}};
    KMEventsReport one(0, 0), two(0, 0), noRoute(0, 0);
    slowRequest(one, "/user/view/1", route);
    slowRequest(two, "/user/view/2", route);
    slowRequest(noRoute, "/user/view/1", {});

    EXPECT_EQ(keyOf(one, false, true), keyOf(two, false, true));
    // With the route flag off the URLs /user/view/1 and /user/view/2 count, so the common route no
    // longer joins the two requests.
    EXPECT_NE(keyOf(one, false, false), keyOf(two, false, false));
    // An empty route list falls back to the URL.
    EXPECT_EQ(keyOf(noRoute, false, true), keyOf(one, false, false));

    // The route, application and PHP version are digested twice.
    const QByteArray head = le32(D::ET_REQUEST_SLOW_EXEC) + le32(one.getCurrentEvent().getMatchedRuleId()) +
                            le32(one.getCurrentEvent().getSeverity());
    // Each route component adds its name and then its value. The aggregation hint is unset here
    // and adds no bytes, so the head ends with the severity.
    const QByteArray routeBytes = QByteArray("controlleruseractionview") + le32(5) + "7.1";
    EXPECT_EQ(keyOf(one, false, true), KMD5::hash(head + routeBytes + routeBytes));
}

TEST(KMEventHandler, UniqueEventsDifferInTheirSeed)
{
    KMEventsReport a(0, 0), b(0, 0);
    functionError(a, 40).setAttRandomSeed(1);
    functionError(b, 40).setAttRandomSeed(2);
    // Outside unique mode the function-error list has no seed, so seeds 1 and 2 leave the key
    // alone.
    EXPECT_EQ(keyOf(a, false), keyOf(b, false));
    EXPECT_NE(keyOf(a, true), keyOf(b, true));

    KMEventsReport nodeA(0, 0), nodeB(0, 0);
    nodeA.newEvent().setEventType(D::ET_KSM_NODE_ADDED_SUCCESSFULLY);
    nodeA.getCurrentEvent().setAttRandomSeed(1);
    nodeB.newEvent().setEventType(D::ET_KSM_NODE_ADDED_SUCCESSFULLY);
    nodeB.getCurrentEvent().setAttRandomSeed(2);
    EXPECT_NE(keyOf(nodeA, false), keyOf(nodeB, false));
}

TEST(KMEventHandler, UnknownTypeDigestsNothingAndMissingValuesThrow)
{
    KMEventsReport report(0, 0);
    report.newEvent().setEventType(D::ET_NONE);
    // An empty attribute list still gives a valid key, the digest of no bytes.
    EXPECT_EQ(keyOf(report), KMD5::hash(QByteArray()));

    KMEventsReport empty(0, 0);
    // No event was added to this report, so the calculation throws instead of returning a key.
    EXPECT_TRUE(throwsEndingWith([&] { keyOf(empty); }, QStringLiteral("Value (0) was not set")));
}
