/*
 * Tests the chain of processing stages and the contexts passed along it. A stage's process call
 * dispatches on the context's type: a type the stage handles goes to its own method, which must
 * pass the context on itself, and other types move straight to the successor. Each stage owns the
 * next, so deleting the head deletes them all, and an exception stops the walk and reaches the
 * caller. The contexts are keyed stores in which a missing or null value throws when read, while
 * some named getters supply a default instead.
 */
#include "ChainTestSupport.h"
#include "KException.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

using C = KMEventProcessorContext;
using R = KMProcessorReloadConfigurationContext;

namespace
{
/// A concrete stage that handles only events reports, as most stages do.
class ReportOnlyStage : public KMProcessor
{
public:
    explicit ReportOnlyStage(KMProcessor* next, bool throws = false) : KMProcessor(next), _throws(throws) {}
    // The stage's own code is reached through dispatch, which picks the method for the context's
    // type. Only events reports have an override here, so other types take the inherited route to
    // the next stage.
    void process(KMProcessorContext* context) override { dispatch(context, "ReportOnlyStage"); }
    // The count goes up before the throw, so a failing stage still shows that it was reached.
    // Without the passOn call the chain would end here for reports.
    void processEventsReport(KMEventProcessorContext* context) override
    {
        ++handled;
        if (_throws)
            throw KException("stage failed");
        passOn(context);
    }
    int handled = 0;

private:
    bool _throws;
};
} // namespace

TEST(KMProcessor, UnknownTypesPassThroughEveryStage)
{
    QList<int> seen;
    auto* tail = new RecordingStage(&seen);
    auto* middle = new ReportOnlyStage(tail);
    ReportOnlyStage head(middle);
    // These values lie outside the range 1 to 9 used in the next test. A stage must forward a type
    // it does not know instead of dropping or rejecting it.
    for (int type : {0, 10, 42}) {
        C context(static_cast<C::PROCESSING_TYPE_t>(type));
        head.process(&context);
    }
    EXPECT_EQ(seen, (QList<int>{0, 10, 42}));
    EXPECT_EQ(head.handled + middle->handled, 0);
}

TEST(KMProcessor, AStageHandlesItsTypesAndPassesTheOthersOn)
{
    QList<int> seen;
    auto* tail = new RecordingStage(&seen);
    ReportOnlyStage head(tail);
    for (int type = 1; type <= 9; ++type) {
        C context(static_cast<C::PROCESSING_TYPE_t>(type));
        head.process(&context);
    }
    // Of the nine types only the events report is handled by the head, yet the tail sees all nine,
    // since the head passes that one on after handling it.
    EXPECT_EQ(head.handled, 1);
    EXPECT_EQ(seen, (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // Without a successor the chain silently ends.
    ReportOnlyStage alone(nullptr);
    C flush(C::PT_FLUSH), report(C::PT_EVENTS_REPORT);
    alone.process(&flush);
    alone.process(&report);
    EXPECT_EQ(alone.handled, 1);
}

TEST(KMProcessor, DestroyingTheHeadDestroysTheChain)
{
    bool destroyed[5] = {};
    KMProcessor* chain = nullptr;
    // Built from the tail backwards, because a stage takes its successor at construction. Index 4
    // becomes the last stage, with a null successor, and index 0 the head that is deleted.
    for (int i = 4; i >= 0; --i)
        chain = new RecordingStage(nullptr, chain, &destroyed[i]);
    delete chain;
    for (bool d : destroyed)
        EXPECT_TRUE(d);
}

TEST(KMProcessor, AnExceptionReachesTheCallerAndLaterStagesNeverRun)
{
    QList<int> seen;
    auto* fourth = new RecordingStage(&seen);
    // The throwing stage is third of four: its count of 1 shows that two stages passed the context
    // to it, and the empty list shows that the fourth never got it.
    auto* third = new ReportOnlyStage(fourth, true);
    auto* second = new ReportOnlyStage(third);
    ReportOnlyStage head(second);
    C context(C::PT_EVENTS_REPORT);
    EXPECT_EQ(thrownText([&] { head.process(&context); }), QStringLiteral("stage failed"));
    EXPECT_EQ(third->handled, 1);
    EXPECT_TRUE(seen.isEmpty());
}

TEST(KMProcessor, ReloadStartupAndShutdownWalkTheChain)
{
    auto* tail = new RecordingStage();
    ReportOnlyStage head(new ReportOnlyStage(tail));
    // One context serves all three walks. They pass through two stages that add nothing of their
    // own, and the tail counts 1 because just one of the three is a reload.
    R reload;
    head.reloadConfiguration(&reload);
    head.startup(&reload);
    head.shutdown(&reload);
    EXPECT_EQ(tail->reloads, 1);
}

TEST(KMProcessorContext, PutReplacesAndMissingOrNullKeysThrow)
{
    KMProcessorContext context;
    context.put(3, 1);
    context.put(3, 2);
    EXPECT_EQ(context.get(3).toInt(), 2);
    // Storing a null QVariant does not make the key readable: get treats it like key 77, which was
    // never put.
    context.put(4, QVariant());
    EXPECT_EQ(thrownText([&] { context.get(4); }), QStringLiteral("Context doesn't contain key: 4"));
    EXPECT_EQ(thrownText([&] { context.get(77); }), QStringLiteral("Context doesn't contain key: 77"));
}

TEST(KMEventProcessorContext, DefaultsAndNamedParameters)
{
    C context(C::PT_DELETE_ISSUE);
    EXPECT_EQ(context.getProcessingType(), C::PT_DELETE_ISSUE);
    // These getters have fallbacks, so a stage can ask for values nobody set: null pointers, an
    // empty buffer, a threshold of 0, and true for clearing the database.
    EXPECT_EQ(context.getEventsReport(), nullptr);
    EXPECT_EQ(context.getAggResult(), nullptr);
    EXPECT_EQ(context.getEventDataExtractor(), nullptr);
    EXPECT_TRUE(context.getEventsReportBuffer().isEmpty());
    EXPECT_EQ(context.getTimestampThreshold(), 0);
    EXPECT_TRUE(context.getClearDb());

    // The flags are only put as true; reading an absent one throws, and the
    // readers take that as false.
    EXPECT_EQ(thrownText([&] { context.isLiteEvent(); }), QStringLiteral("Context doesn't contain key: 3"));
    EXPECT_EQ(thrownText([&] { context.isRuleMatched(); }), QStringLiteral("Context doesn't contain key: 4"));
    context.setLiteEventFlag();
    context.setRuleMatchedFlag();
    EXPECT_TRUE(context.isLiteEvent());
    EXPECT_TRUE(context.isRuleMatched());

    // The aggregation keys have no fallback, unlike the values above, so a caller has to set them
    // before any stage reads them.
    EXPECT_EQ(thrownText([&] { context.getIssueAggKey(); }), QStringLiteral("Context doesn't contain key: 5"));
    EXPECT_EQ(thrownText([&] { context.getIssuesAggKeys(); }), QStringLiteral("Context doesn't contain key: 7"));
    context.setIssueId(9);
    context.setIssueStatus(3);
    context.setEventType(6);
    context.setIssueAggKey("KEY");
    context.setIssuesIds({1, 2});
    context.setIssuesAggKeys({"A", "B"});
    EXPECT_EQ(context.getIssueId(), 9);
    EXPECT_EQ(context.getIssueStatus(), 3);
    EXPECT_EQ(context.getEventType(), 6);
    EXPECT_EQ(context.getIssueAggKey(), QByteArray("KEY"));
    EXPECT_EQ(context.getIssueIds(), (QList<IssueId_t>{1, 2}));
    EXPECT_EQ(context.getIssuesAggKeys(), (QList<AggKey_t>{"A", "B"}));
}

TEST(KMProcessorReloadConfigurationContext, GroupsOfKeys)
{
    R context;
    context.setAggConfiguration(300, 120, true, false, true);
    EXPECT_EQ(context.get(R::KN_AGG_TTL).toLongLong(), 300);
    EXPECT_EQ(context.get(R::KN_AGG_USE_ROUTE).toBool(), true);
    qint64 ttl = 0;
    qint32 interval = 0;
    // The flags start as the opposite of what is expected, so one that getAggConfiguration failed
    // to write would be noticed. The order is the same as in the setter: lifetime, interval, seed,
    // disable, route.
    bool seed = false, disable = true, route = false;
    context.getAggConfiguration(ttl, interval, seed, disable, route);
    EXPECT_EQ(ttl, 300);
    EXPECT_EQ(interval, 120);
    EXPECT_TRUE(seed);
    EXPECT_FALSE(disable);
    EXPECT_TRUE(route);

    // The made-up address is only stored and compared, never dereferenced. It shows that the
    // context hands back the same pointer.
    auto* initData = reinterpret_cast<KMDbInitData*>(0x1234);
    context.setDatabaseConfiguration(initData, 4);
    KMDbInitData* read = nullptr;
    qint32 retries = 0;
    context.getDatabaseConfiguration(read, retries);
    EXPECT_EQ(read, initData);
    EXPECT_EQ(retries, 4);
    // The deployment database has keys of its own: setting the ordinary database configuration
    // does not fill them, and reading them unset throws.
    EXPECT_EQ(thrownText([&] { context.getDeploymentDatabaseConfiguration(read, retries); }),
              QStringLiteral("Context doesn't contain key: 7"));
    context.setFuncArgvalueMaxSize(512);
    EXPECT_EQ(context.getFuncArgvalueMaxSize(), 512);
}
