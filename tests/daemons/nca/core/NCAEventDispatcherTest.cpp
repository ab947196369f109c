// The node daemon's bus: order, vetoes, handler errors, the audit id stamp
// and the delivery of events that other threads queued.
#include "NCAEventDispatcher.h"

#include "KEventHandler.h"
#include "KException.h"
#include "NCAEvent.h"
#include "NCASchdulerThreadEnabler.h"
#include "TestLogCapture.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <thread>

namespace
{

class Recorder : public KEventHandler
{
public:
    Recorder(KEventDispatcher* bus, QString name, QStringList* calls)
        : KEventHandler(bus), _name(std::move(name)), _calls(calls)
    {
    }
    void onEvent(KEvent& event) { *_calls << QStringLiteral("%1:%2").arg(_name).arg(event._eventId); }
    void onDaemonEvent(NCAEvent& event)
    {
        *_calls << QStringLiteral("%1:%2 audit %3").arg(_name).arg(event._eventId).arg(event._auditId);
        seen.push_back({event._config, event._connection});
    }
    void veto(KEvent& event)
    {
        onEvent(event);
        event._stopProcessing = true;
    }
    void fail(KEvent& event)
    {
        onEvent(event);
        throw KException(QStringLiteral("handler %1 broke").arg(_name));
    }
    void queueAnother(NCAEvent& event)
    {
        onDaemonEvent(event);
        getDispatcher()->addPendingEvent(NCAEvent(event._eventId + 1, nullptr, nullptr));
    }

    std::vector<std::pair<NCAConfig*, KDbConnection*>> seen;

private:
    QString _name;
    QStringList* _calls;
};

// Two stand-in objects whose addresses play the configuration and connection.
NCAConfig* const kQueuerConfig = reinterpret_cast<NCAConfig*>(0x1000);
KDbConnection* const kQueuerConnection = reinterpret_cast<KDbConnection*>(0x2000);

TEST(NCAEventDispatcherTest, HandlersRunInOrderAndAVetoOrAnErrorActsAsDescribed)
{
    TestLogCapture log;
    NCAEventDispatcher bus;
    bus.setLogStream(log.id());
    QStringList calls;
    Recorder a(&bus, QStringLiteral("a"), &calls), b(&bus, QStringLiteral("b"), &calls),
        c(&bus, QStringLiteral("c"), &calls);
    // Id 93: the middle handler throws, the rest still add their parts.
    a.connectEvent(93, &a, &Recorder::onEvent);
    b.connectEvent(93, &b, &Recorder::fail);
    c.connectEvent(93, &c, &Recorder::onEvent);
    // Ids 7 and 8: the middle handler refuses the step.
    for (int id : {7, 8}) {
        a.connectEvent(id, &a, &Recorder::onEvent);
        b.connectEvent(id, &b, &Recorder::veto);
        c.connectEvent(id, &c, &Recorder::onEvent);
    }

    KEvent exportEvent(93);
    bus.processEvent(exportEvent);
    EXPECT_EQ(calls, (QStringList{"a:93", "b:93", "c:93"}));
    const QStringList errors = log.linesWith(QStringLiteral("KEventDispatcher::processEvent: Uncaught exception."));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.first().contains(QStringLiteral("handler b broke")));

    for (int id : {7, 8}) {
        calls.clear();
        NCAEvent event(id, nullptr, nullptr);
        bus.processEvent(event);
        EXPECT_EQ(calls, (QStringList{QStringLiteral("a:%1").arg(id), QStringLiteral("b:%1").arg(id)}));
        EXPECT_TRUE(event._stopProcessing) << "the raiser reads the veto";
    }

    // Ids without handlers on this bus call nothing.
    calls.clear();
    for (int id : {57, 92}) {
        NCAEvent event(id, nullptr, nullptr);
        bus.processEvent(event);
    }
    EXPECT_TRUE(calls.isEmpty());
}

TEST(NCAEventDispatcherTest, DaemonEventsCarryTheCurrentAuditIdOthersAreLeftAlone)
{
    NCAEventDispatcher bus;
    QStringList calls;
    Recorder r(&bus, QStringLiteral("r"), &calls);
    r.connectEvent(56, &r, &Recorder::onDaemonEvent);

    NCAEvent before(56, nullptr, nullptr);
    before._auditId = 77; // whatever the raiser left: the bus decides
    bus.processEvent(before);
    bus._currentAuditId = 412;
    NCAEvent after(56, nullptr, nullptr);
    bus.processEvent(after);
    NCAEvent later(56, nullptr, nullptr);
    bus.processEvent(later); // nothing resets the id between tasks
    EXPECT_EQ(calls, (QStringList{"r:56 audit 0", "r:56 audit 412", "r:56 audit 412"}));

    // Raised through the common dispatcher directly (the scheduler's checks):
    // no stamp.
    NCAEvent direct(56, nullptr, nullptr);
    direct._auditId = 5;
    static_cast<KEventDispatcher&>(bus).processEvent(direct);
    EXPECT_EQ(calls.last(), QStringLiteral("r:56 audit 5"));
}

TEST(NCAEventDispatcherTest, QueuedEventsTakeTheDispatchingThreadsConfigurationAndConnection)
{
    NCAEventDispatcher bus;
    bus._currentAuditId = 9;
    QStringList calls;
    Recorder r(&bus, QStringLiteral("r"), &calls);
    r.connectEvent(49, &r, &Recorder::queueAnother);
    r.connectEvent(50, &r, &Recorder::onDaemonEvent);
    r.connectEvent(78, &r, &Recorder::onEvent);

    std::thread other([&bus] {
        NCAEvent entry(49, kQueuerConfig, kQueuerConnection);
        entry._auditId = -3;
        bus.addPendingEvent(entry);
        bus.addPendingEvent(KEvent(78));
    });
    other.join();
    EXPECT_TRUE(calls.isEmpty()) << "queued events wait for the owning thread";

    NCAConfig* const mainConfig = reinterpret_cast<NCAConfig*>(0x3000);
    KDbConnection* const mainConnection = reinterpret_cast<KDbConnection*>(0x4000);
    bus.processPendingEvents(mainConfig, mainConnection);
    // Id 50 was queued by the handler of 49 during this call: it waits.
    EXPECT_EQ(calls, (QStringList{"r:49 audit 9", "r:78"}));
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].first, mainConfig);
    EXPECT_EQ(r.seen[0].second, mainConnection);

    bus.processPendingEvents(nullptr, nullptr);
    EXPECT_EQ(calls.last(), QStringLiteral("r:50 audit 9"));
    calls.clear();
    bus.processPendingEvents(nullptr, nullptr);
    EXPECT_TRUE(calls.isEmpty()) << "each queued event is delivered once";
}

TEST(NCAEventDispatcherTest, TheMainBusIsOneObject)
{
    EXPECT_EQ(NCAEventDispatcher::get(), NCAEventDispatcher::get());
    EXPECT_EQ(NCAEventDispatcher::get()->_currentAuditId, 0);
}

TEST(NCASchdulerThreadEnablerTest, TheLastDueTimeRaisesEvent67OnTheMainBusOnePerPass)
{
    NCASchdulerThreadEnabler& enabler = NCASchdulerThreadEnabler::get();
    while (!enabler.times().empty())
        enabler.removeOneTask();
    enabler.removeOneTask(); // empty: nothing happens
    QStringList calls;
    Recorder r(NCAEventDispatcher::get(), QStringLiteral("r"), &calls);
    r.connectEvent(67, &r, &Recorder::onDaemonEvent);
    const qint64 t0 = 1700000000;

    // A join whose member-added task never comes: 67 in the first pass after 60 s.
    enabler.enableSchedulerAt(t0 + 60);
    enabler.processAt(t0 + 59, kQueuerConfig, kQueuerConnection);
    EXPECT_TRUE(calls.isEmpty());
    enabler.processAt(t0 + 60, kQueuerConfig, kQueuerConnection);
    EXPECT_EQ(calls, QStringList{"r:67 audit 0"});
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].first, kQueuerConfig);
    EXPECT_EQ(r.seen[0].second, kQueuerConnection);
    EXPECT_TRUE(enabler.times().empty());

    // A join completed in time: its member-added task removed the time,
    // nothing is raised later.
    calls.clear();
    enabler.enableSchedulerAt(t0 + 60);
    enabler.removeOneTask();
    enabler.processAt(t0 + 600, nullptr, nullptr);
    EXPECT_TRUE(calls.isEmpty());

    // Two joins: times kept sorted, one removed per pass, 67 only when the
    // list becomes empty.
    enabler.enableSchedulerAt(t0 + 70);
    enabler.enableSchedulerAt(t0 + 65);
    enabler.enableSchedulerAt(t0 + 65);
    EXPECT_EQ(enabler.times(), (std::vector<qint64>{t0 + 65, t0 + 65, t0 + 70}));
    enabler.removeOneTask(); // the first member-added task
    enabler.processAt(t0 + 100, nullptr, nullptr);
    EXPECT_TRUE(calls.isEmpty()) << "one time left";
    enabler.processAt(t0 + 100, nullptr, nullptr);
    EXPECT_EQ(calls.size(), 1);
}

} // namespace
