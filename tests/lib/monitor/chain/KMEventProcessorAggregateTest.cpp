/*
 * Runs events through the aggregating stage and the finalizing stage behind it, and checks what is
 * left in the report. Each event gets a key, the aggregator counts it under that key, and the
 * verdict decides whether the event stays in full, stays as a light repeat or is withdrawn. The
 * counts live in the stage and not in the report, so a test can use several reports against one
 * history. The stage must be configured before it processes anything, which the helper chain does
 * on construction.
 */
#include "ChainTestSupport.h"
#include "KMAggregator.h"
#include "KMEventProcessorAggregate.h"
#include "KMEventProcessorFinalizeEvent.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

using C = KMEventProcessorContext;
using D = KMonitorDefines;
using R = KMProcessorReloadConfigurationContext;

namespace
{
/// The per-event chain without its rules head: aggregate, then finalize.
struct Chain
{
    // Configures the stage at once, because the aggregator is created by a complete configuration
    // and not by the stage's constructor.
    explicit Chain(qint64 ttl = 300, qint32 interval = 300, bool disable = false)
        : head(new KMEventProcessorFinalizeEvent(nullptr))
    {
        reload(ttl, interval, disable);
    }
    void reload(qint64 ttl, qint32 interval, bool disable = false)
    {
        R context;
        context.setAggConfiguration(ttl, interval, false, disable, false);
        head.reloadConfiguration(&context);
    }
    /// Runs the report's current event; returns the lite flag.
    bool run(KMEventsReport& report, KMIEventDataExtractor* extractor = nullptr)
    {
        // A fresh context for each event keeps flags of an earlier run from leaking into the
        // returned value.
        C context(C::PT_EVENTS_REPORT);
        context.setEventsReport(&report);
        context.setEventDataExtractor(extractor);
        head.process(&context);
        EXPECT_EQ(context.getAggResult(), nullptr); // the verdict does not outlive the call
        return flagOrFalse(context, &C::isLiteEvent);
    }
    // The threshold holds back recent or old keys by time: for occurrences at 1000 and 1001, a
    // threshold of 5000 adds nothing and 0 adds the summary.
    void flush(KMEventsReport& report, qint64 threshold)
    {
        C context(C::PT_FLUSH);
        context.setEventsReport(&report);
        context.setTimestampThreshold(threshold);
        head.process(&context);
    }
    // Dereferences without a check, which relies on the constructor having configured the stage.
    KMAggregator& aggregator() { return *head.getAggregator(); }

    KMEventProcessorAggregate head;
};

// Events that differ only in time share a key, while another line number gives another key. No key
// is set here, so the chain has to calculate it.
KMEvent& raise(KMEventsReport& report, qint64 t, qint32 line = 7)
{
    KMEvent& e = report.newEvent();
    e.setEventType(D::ET_FUNCTION_ERROR);
    e.setLocFileName("/var/www/app.php");
    e.setLocLine(line);
    e.setFirstOccurance(t);
    e.setLastOccurance(t);
    e.setRepeats(1);
    return e;
}
} // namespace

TEST(KMEventProcessorAggregate, FirstOccurrenceIsReportedInFullWithItsHeavyData)
{
    Chain chain;
    KMEventsReport report(0, 0);
    // The light mark is set beforehand to show that the chain clears it on a first occurrence.
    raise(report, 1000).setIsLight(true);
    FakeDataExtractor extractor;
    EXPECT_FALSE(chain.run(report, &extractor));
    ASSERT_EQ(report.numOfEvents(), 1);
    const KMEvent& event = report.getCurrentEvent();
    EXPECT_FALSE(event.isDeleted());
    EXPECT_FALSE(event.isLight());
    EXPECT_EQ(event.getAggKey().size(), 32);
    // The order of the calls is checked too, as the list is compared as a whole.
    EXPECT_EQ(extractor.calls, (QStringList{"fillSuperGlobals", "fillBacktrace", "fillFuncParams"}));
    EXPECT_EQ(event.getFunctioArgs().size(), 1);
    EXPECT_EQ(chain.aggregator().getAggData().size(), 1);
}

TEST(KMEventProcessorAggregate, RepeatsAreWithdrawnUntilTheReportingPoint)
{
    Chain chain;
    KMEventsReport report(0, 0);
    raise(report, 1000);
    chain.run(report);

    raise(report, 1001);
    FakeDataExtractor extractor;
    EXPECT_TRUE(chain.run(report, &extractor));
    EXPECT_TRUE(report.getCurrentEvent().isDeleted());
    // A repeat that is only counted must not cost the extraction of heavy data.
    EXPECT_TRUE(extractor.calls.isEmpty());
    // The withdrawn slot is reused by the next event.
    raise(report, 1002);
    // Three events were raised, yet there are two slots: the one of 1000 and the one shared by
    // 1001 and 1002.
    EXPECT_EQ(report.numOfEvents(), 2);
    EXPECT_TRUE(chain.run(report));
    EXPECT_FALSE(report.getCurrentEvent().isDeleted());
    // Three occurrences were counted and one was already reported, so this event stands for 3 - 1
    // = 2.
    EXPECT_EQ(report.getCurrentEvent().getRepeats(), 2);
}

TEST(KMEventProcessorAggregate, AfterTheTtlAClosingRecordStandsBesideTheNewOccurrence)
{
    Chain chain;
    KMEventsReport first(0, 0);
    raise(first, 1000);
    chain.run(first);
    raise(first, 1001);
    chain.run(first);

    KMEventsReport report(0, 0);
    // 1400 is 399 seconds after the last occurrence at 1001, beyond the TTL of 300.
    raise(report, 1400);
    FakeDataExtractor extractor;
    EXPECT_FALSE(chain.run(report, &extractor));
    ASSERT_EQ(report.numOfEvents(), 2);
    auto it = report.eventsBegin();
    // The closing record covers only what was not yet reported. The occurrence at 1000 went out in
    // full, which leaves the one at 1001.
    EXPECT_EQ(it->getFirstOccurance(), 1001);
    EXPECT_EQ(it->getLastOccurance(), 1001);
    EXPECT_EQ(it->getRepeats(), 1);
    ++it;
    EXPECT_EQ(it->getFirstOccurance(), 1400);
    EXPECT_EQ(it->getLastOccurance(), 1400);
    EXPECT_EQ(it->getRepeats(), 1);
    // The closing record comes first in the list, but the new occurrence must remain the current
    // event.
    EXPECT_EQ(&*it, &report.getCurrentEvent());
    EXPECT_EQ(it->getFunctioArgs().size(), 1); // the heavy data went to the new occurrence
    EXPECT_TRUE(report.eventsBegin()->getFunctioArgs().isEmpty());

    // Nothing unreported in the ended period: only the new occurrence.
    KMEventsReport quiet(0, 0);
    // 400 seconds after 1400 the TTL has elapsed again, but that period held one occurrence and it
    // was already reported.
    raise(quiet, 1800);
    chain.run(quiet);
    EXPECT_EQ(quiet.numOfEvents(), 1);
    EXPECT_EQ(quiet.getCurrentEvent().getRepeats(), 1);
}

TEST(KMEventProcessorAggregate, AKeyTheEventCarriesIsKept)
{
    Chain chain;
    KMEventsReport report(0, 0);
    raise(report, 1000).setAggKey("FROM-THE-WORKER");
    report.getCurrentEvent().setRepeats(5);
    chain.run(report);
    EXPECT_EQ(report.getCurrentEvent().getAggKey(), QByteArray("FROM-THE-WORKER"));
    // The event's repeats are counted in one step, so a single event brings the record to 5.
    EXPECT_EQ(chain.aggregator().getAggData().value("FROM-THE-WORKER").getRepeats(), 5);
}

TEST(KMEventProcessorAggregate, FlushAddsOneSummaryPerKeyWithUnreportedOccurrences)
{
    Chain chain;
    KMEventsReport requests(0, 0);
    for (qint64 t : {1000, 1001}) { // key A: one occurrence only counted
        raise(requests, t, 1);
        chain.run(requests);
    }
    raise(requests, 1000, 2); // key B: everything reported
    chain.run(requests);

    KMEventsReport late(0, 0);
    chain.flush(late, 5000); // later than every occurrence: nothing, deltas untouched
    EXPECT_EQ(late.numOfEvents(), 0);

    KMEventsReport report(0, 0);
    chain.flush(report, 0);
    // Key A has one unreported occurrence and gets a summary. Key B has none and is passed over.
    ASSERT_EQ(report.numOfEvents(), 1);
    const KMEvent& summary = report.getCurrentEvent();
    EXPECT_EQ(summary.getRepeats(), 1);
    EXPECT_EQ(summary.getLastOccurance(), 1001);
    EXPECT_EQ(summary.getAggKey().size(), 32);
    EXPECT_EQ(summary.getEventType(), KMEvent().getEventType()); // the rest as a new event has it

    KMEventsReport again(0, 0);
    chain.flush(again, 0);
    // The first flush used up the unreported count, so a second one finds nothing to add.
    EXPECT_EQ(again.numOfEvents(), 0);
}

TEST(KMEventProcessorAggregate, ReconfigurationKeepsTheSettingsAndForgetsTheCounts)
{
    Chain chain(300, 300);
    KMEventsReport report(0, 0);
    raise(report, 1000);
    chain.run(report);
    chain.reload(10, 10);
    raise(report, 1100);
    EXPECT_FALSE(chain.run(report)); // a first occurrence again
    // Under a TTL of 10 this occurrence would open a new period and the run would return false.
    raise(report, 1150);
    // Still the first TTL: 50 seconds later is a repeat, not a new period.
    EXPECT_TRUE(chain.run(report));
}

TEST(KMEventProcessorAggregate, ClearCachingAndDeletedIssuesStartKeysAfresh)
{
    Chain chain;
    KMEventsReport report(0, 0);
    raise(report, 1000);
    chain.run(report);
    const AggKey_t key = report.getCurrentEvent().getAggKey();

    // The counts are dropped for either value of the database flag.
    for (bool clearDb : {true, false}) {
        C clear(C::PT_CLEAR_CACHING);
        clear.setClearDb(clearDb);
        chain.head.process(&clear);
        raise(report, 1001);
        // Had the count survived, 1001 would be a repeat of 1000 and the run would return true.
        EXPECT_FALSE(chain.run(report)) << clearDb;
    }

    C deleteOne(C::PT_DELETE_ISSUE);
    deleteOne.setIssueAggKey(key);
    chain.head.process(&deleteOne);
    raise(report, 1002);
    EXPECT_FALSE(chain.run(report));

    C deleteMany(C::PT_DELETE_ISSUES);
    deleteMany.setIssuesAggKeys({key});
    chain.head.process(&deleteMany);
    raise(report, 1003);
    EXPECT_FALSE(chain.run(report));

    C noKey(C::PT_DELETE_ISSUE), noKeys(C::PT_DELETE_ISSUES);
    EXPECT_EQ(thrownText([&] { chain.head.process(&noKey); }), QStringLiteral("Context doesn't contain key: 5"));
    EXPECT_EQ(thrownText([&] { chain.head.process(&noKeys); }), QStringLiteral("Context doesn't contain key: 7"));
}

TEST(KMEventProcessorAggregate, AnIncompleteFirstConfigurationBuildsNothing)
{
    KMEventProcessorAggregate stage(nullptr);
    R context;
    // Only the TTL is put, so the reload throws at a missing value before any aggregator is set.
    context.put(R::KN_AGG_TTL, 300);
    EXPECT_EQ(thrownText([&] { stage.reloadConfiguration(&context); }), QStringLiteral("Context doesn't contain key: 1"));
    EXPECT_EQ(stage.getAggregator(), nullptr);
}

TEST(KMEventProcessorAggregate, DisabledAggregationReportsEveryOccurrence)
{
    Chain chain(300, 300, true);
    KMEventsReport report(0, 0);
    raise(report, 1000);
    EXPECT_FALSE(chain.run(report));
    for (qint64 t : {1000, 1001}) {
        raise(report, t);
        // Later occurrences are still light, as they are not the first, but none is withdrawn and
        // each stands for itself alone.
        EXPECT_TRUE(chain.run(report));
        EXPECT_FALSE(report.getCurrentEvent().isDeleted());
        EXPECT_EQ(report.getCurrentEvent().getRepeats(), 1);
    }
}
