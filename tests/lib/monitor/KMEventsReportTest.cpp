#include "KMEventsReport.h"
#include "KMEventsReportValuesLookup.h"
#include "KMStreamFormat.h"
#include "ThrownText.h"
#include "WireBytes.h"

#include <gtest/gtest.h>

#include <QtCore/QDataStream>
#include <QtCore/QTextStream>

#include <functional>

using D = KMonitorDefines;

namespace
{
QByteArray bytesOf(const KMRequest& request, const KMTracingData& tracing)
{
    return toWire(request) + toWire(tracing);
}

// A report of three events told apart by their ids.
void fillThree(KMEventsReport& report)
{
    report.getRequest().setRequestData("/i.php", "h", "hh", "/uri", false, true);
    report.getRequest().setAppId(17);
    report.getRequest().setPhpVersion("7.2");
    for (int id = 1; id <= 3; ++id) {
        KMEvent& e = report.newEvent();
        e.setEventId(id);
        e.setEventType(D::ET_KOVO_ERROR);
        e.setAttLoad(id * 0.5f);
        e.setAttErrorString(QByteArray("error ") + QByteArray::number(id));
    }
}
} // namespace

TEST(KMEventsReport, EmptyReportIsRequestTracingAndZeroCount)
{
    KMEventsReport report(0, 0);
    const QByteArray bytes = report.serialize();
    EXPECT_EQ(bytes.toHex(), (bytesOf(KMRequest(), KMTracingData()) + WireBytes().i32(0).data()).toHex());

    KMEventsReport back(1, 2);
    ASSERT_TRUE(back.unserialize(bytes));
    EXPECT_EQ(back.numOfEvents(), 0);
    EXPECT_TRUE(back.isEmpty());
    EXPECT_FALSE(back.nextEvent());
    EXPECT_EQ(back.getTraceMode(), 1);
    EXPECT_EQ(back.getTraceDuration(), 2);
}

TEST(KMEventsReport, SeveralEventsHaveTheExactByteFormAndRoundTrip)
{
    KMEventsReport report(0, 0);
    fillThree(report);
    KMTracingData tracing;
    tracing.setTraceId("t");
    report.setTracingData(tracing);

    QByteArray expected = bytesOf(report.getRequest(), tracing) + WireBytes().i32(3).data();
    for (auto it = report.eventsBegin(); it != report.eventsEnd(); ++it)
        expected += toWire(*it);
    const QByteArray bytes = report.serialize();
    EXPECT_EQ(bytes.toHex(), expected.toHex());

    // A float travels as an 8-byte double: 1.5 for the third event's load.
    EXPECT_TRUE(toWire(report.getCurrentEvent()).contains(WireBytes().f64(1.5).data()));

    KMEventsReport back(0, 0);
    ASSERT_TRUE(back.unserialize(bytes));
    ASSERT_EQ(back.numOfEvents(), 3);
    EXPECT_EQ(back.getTracingData().getTraceId(), QByteArray("t"));
    EXPECT_EQ(back.getCurrentEvent().getEventId(), 1) << "the cursor stands on the first event";
    EXPECT_TRUE(back.nextEvent());
    EXPECT_EQ(back.getCurrentEvent().getEventId(), 2);
    EXPECT_TRUE(back.nextEvent());
    EXPECT_EQ(back.getCurrentEvent().getEventId(), 3);
    EXPECT_FLOAT_EQ(back.getCurrentEvent().getAttLoad(), 1.5f);
    EXPECT_FALSE(back.nextEvent());
    for (int v = 0; v < D::NUM_OF_EVENT_VALUES; ++v)
        EXPECT_EQ(back.getValuesLookup()->getValue(static_cast<D::EVENT_VALUES_t>(v)), nullptr) << v;
    EXPECT_FALSE(back.nextEvent());
    EXPECT_EQ(back.serialize(), bytes);
}

TEST(KMEventsReport, WithdrawnEventIsReusedOrTrimmed)
{
    KMEventsReport report(0, 0);
    KMEvent& first = report.newEvent();
    first.setEventId(10);
    report.deleteLatestEvent();
    KMEvent& again = report.newEvent();
    EXPECT_EQ(&again, &first);
    EXPECT_EQ(report.numOfEvents(), 1);
    EXPECT_EQ(again.getEventId(), -1) << "the reused event is empty";
    EXPECT_FALSE(again.isDeleted());

    report.deleteLatestEvent();
    EXPECT_EQ(report.numOfEvents(), 1);
    EXPECT_EQ(report.serialize().right(4), WireBytes().i32(0).data())
        << "a withdrawn event is neither written nor counted";
    report.trimm();
    EXPECT_EQ(report.numOfEvents(), 0);
    EXPECT_TRUE(report.isEmpty());
    report.trimm(); // nothing to do at the end
}

TEST(KMEventsReport, TrimmRemovesOnlyAWithdrawnCurrentEvent)
{
    KMEventsReport report(0, 0);
    fillThree(report);
    report.trimm();
    EXPECT_EQ(report.numOfEvents(), 3);
    report.deleteLatestEvent();
    report.trimm();
    EXPECT_EQ(report.numOfEvents(), 2);
    EXPECT_EQ(report.getCurrentEvent().getEventId(), 1) << "the cursor goes back to the first event";
}

TEST(KMEventsReport, NewEventIsCurrentWhereverTheCursorStood)
{
    KMEventsReport report(0, 0);
    fillThree(report);
    report.firstEvent();
    KMEvent& fourth = report.newEvent();
    fourth.setEventId(4);
    EXPECT_EQ(&report.getCurrentEvent(), &fourth);
    EXPECT_EQ(report.getValuesLookup()->getIntValue(D::VL_EVENT_TYPE), D::ET_NONE);

    while (report.nextEvent()) {
    }
    KMEvent& fifth = report.newEvent();
    EXPECT_EQ(&report.getCurrentEvent(), &fifth);
    EXPECT_EQ(report.numOfEvents(), 5);
    int id = 1;
    for (auto it = report.eventsBegin(); it != report.eventsEnd(); ++it, ++id)
        EXPECT_EQ(it->getEventId(), id == 5 ? -1 : id);
}

TEST(KMEventsReport, DuplicateEventCopiesTheCurrentEvent)
{
    KMEventsReport report(0, 0);
    KMEvent& e = report.newEvent();
    e.setEventId(8);
    e.setRepeats(4);
    e.addFuncArg("a");
    report.duplicateEvent();
    ASSERT_EQ(report.numOfEvents(), 2);
    EXPECT_NE(&report.getCurrentEvent(), &e);
    EXPECT_EQ(report.getCurrentEvent().getEventId(), 8);
    EXPECT_EQ(report.getCurrentEvent().getFunctioArgs(), FunctionArgs_t({"a"}));
    EXPECT_EQ(report.getCurrentEvent().getAttRandomSeed(), e.getAttRandomSeed());

    report.deleteLatestEvent();
    report.duplicateEvent();
    EXPECT_EQ(report.numOfEvents(), 2) << "a withdrawn event is only revived";
    EXPECT_FALSE(report.getCurrentEvent().isDeleted());
}

TEST(KMEventsReport, ValuesLookupPointsAtEventAndRequest)
{
    KMEventsReport report(0, 0);
    fillThree(report);
    report.firstEvent();
    const KMEventsReportValuesLookup* lookup = report.getValuesLookup();
    EXPECT_EQ(lookup->getIntValue(D::VL_EVENT_TYPE), D::ET_KOVO_ERROR);
    EXPECT_EQ(lookup->getIntValue(D::VL_APP_ID), 17);
    EXPECT_EQ(lookup->getIntValue(D::VL_MATCHED_RULE_ID), -1);
    EXPECT_FLOAT_EQ(lookup->getFloatValue(D::VL_ATT_LOAD), 0.5f);
    EXPECT_EQ(lookup->getByteArrayValue(D::VL_URI), QByteArray("/uri"));
    EXPECT_EQ(lookup->getByteArrayValue(D::VL_PHP_VERSION), QByteArray("7.2"));
    EXPECT_EQ(lookup->getByteArrayValue(D::VL_ATT_ERROR_STRING), QByteArray("error 1"));
    EXPECT_EQ(lookup->getValue(D::VL_MVC), &report.getRequest().getRequestComponents());

    // Values follow the event, not a copy of it.
    report.getCurrentEvent().setAttExecTime(250);
    EXPECT_EQ(lookup->getIntValue(D::VL_ATT_EXEC_TIME), 250);
    ASSERT_TRUE(report.nextEvent());
    EXPECT_EQ(lookup->getByteArrayValue(D::VL_ATT_ERROR_STRING), QByteArray("error 2"));

    EXPECT_EQ(thrownText([&] { lookup->getIntValue(D::VL_URI); }), "Value (23) is not INT");
    EXPECT_EQ(thrownText([&] { lookup->getByteArrayValue(D::VL_APP_ID); }), "Value (10) is not STRING");
    EXPECT_EQ(thrownText([&] { lookup->getFloatValue(D::VL_EVENT_TYPE); }), "Value (0) is not FLOAT");
    EXPECT_EQ(thrownText([&] { lookup->getIntValue(D::VL_NONE); }), "Value (29) was not set");

    KMEventsReport fresh(0, 0);
    for (int v : {0, 11, 23, 27})
        EXPECT_EQ(thrownText([&] { fresh.getValuesLookup()->getIntValue(static_cast<D::EVENT_VALUES_t>(v)); }),
                  QString("Value (%1) was not set").arg(v));

    EXPECT_TRUE(KMEventsReportValuesLookup::isValueInt(D::VL_APP_ID));
    EXPECT_FALSE(KMEventsReportValuesLookup::isValueInt(D::VL_ATT_LOAD));
    EXPECT_TRUE(KMEventsReportValuesLookup::isValueFloat(D::VL_ATT_OUT_SIZE_CHANGE_PERCENT));
    EXPECT_TRUE(KMEventsReportValuesLookup::isValueByteArray(D::VL_PHP_VERSION));
    EXPECT_FALSE(KMEventsReportValuesLookup::isValueByteArray(D::VL_MVC));
}

TEST(KMEventsReport, HasActionsAndClear)
{
    KMEventsReport report(3, 60);
    fillThree(report);
    EXPECT_FALSE(report.hasActions());
    report.getCurrentEvent().addActionInstructions(KMActionInstructions(true, 0, "a@b", QString(), 0));
    EXPECT_TRUE(report.hasActions());

    report.clear();
    EXPECT_EQ(thrownText([&] { report.getValuesLookup()->getIntValue(D::VL_EVENT_TYPE); }), "Value (0) was not set");
    EXPECT_TRUE(report.isEmpty());
    EXPECT_FALSE(report.hasActions());
    EXPECT_EQ(report.getRequest().getAppId(), KMRequest::INVALID_APP_ID);
    EXPECT_EQ(report.getTraceMode(), 3);
    EXPECT_EQ(report.getTraceDuration(), 60);
    EXPECT_EQ(report.serialize(), KMEventsReport(0, 0).serialize());
}

TEST(KMEventsReport, MalformedBuffersAreRejectedWhole)
{
    KMEventsReport source(0, 0);
    fillThree(source);
    const QByteArray bytes = source.serialize();

    for (int cut = 0; cut < bytes.size(); ++cut) {
        KMEventsReport back(0, 0);
        EXPECT_FALSE(back.unserialize(bytes.left(cut))) << cut;
        EXPECT_EQ(back.numOfEvents(), 0) << cut;
        EXPECT_EQ(back.getRequest().getAppId(), KMRequest::INVALID_APP_ID) << cut;
    }

    // The count claims two billion events; only one is there.
    const QByteArray head = bytesOf(KMRequest(), KMTracingData());
    KMEvent one;
    KMEventsReport hostile(0, 0);
    EXPECT_FALSE(hostile.unserialize(head + WireBytes().i32(0x7FFFFFFF).data() + toWire(one)));
    EXPECT_EQ(hostile.numOfEvents(), 0);

    // A negative count reads no event.
    KMEventsReport negative(0, 0);
    EXPECT_TRUE(negative.unserialize(head + WireBytes().i32(-1).data()));
    EXPECT_EQ(negative.numOfEvents(), 0);

    // The report stays usable after a rejected buffer.
    EXPECT_TRUE(hostile.unserialize(bytes));
    EXPECT_EQ(hostile.numOfEvents(), 3);
}

TEST(KMEventsReport, DumpShowsRequestCountAndEvents)
{
    KMEventsReport report(0, 0);
    fillThree(report);
    QString text;
    QTextStream stream(&text);
    report.dump(stream);
    stream.flush();
    EXPECT_TRUE(text.startsWith("\nRequest:\n_scriptName: /i.php"));
    EXPECT_TRUE(text.contains("\nNum Of Events:3\nEvent:"));
    EXPECT_EQ(text.count("\nEvent:"), 3);
}
