/*
 * Connects handlers to numeric event ids, raises or queues events, and checks from a shared string
 * list which handlers ran and in what order. Most Recorder methods append "name:id" to that list,
 * so one comparison covers both the calls and their order. TextEvent adds a payload, which shows
 * whether the concrete type survives a trip through the pending queue. The cases also cover
 * stopping, throwing, connecting and disconnecting while a dispatch is under way. Tests with
 * several phases clear the list between them.
 */
#include "KEventDispatcher.h"
#include "KClientData.h"
#include "KEvent.h"
#include "KEventHandler.h"
#include "KException.h"
#include "TestLogCapture.h"

#include <KDebug.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace
{

/// An event with a payload of its own, to check that copies keep their type.
class TextEvent : public KEvent
{
public:
    TextEvent(int id, const QString& text) : KEvent(id), _text(text) {}
    // The caller owns the returned object. Without this override KEvent's own clone() would run,
    // which knows nothing of _text.
    KEvent* clone() const override { return new TextEvent(*this); }
    QString _text;

protected:
    // Being protected, this keeps code outside the class from copying by value, so copies are made
    // through clone().
    TextEvent(const TextEvent& other) = default;
};

// Handler that leaves its traces in a list it does not own, so the list must outlive it. Most
// methods record first and then provoke one special situation in the running dispatch.
class Recorder : public KEventHandler
{
public:
    Recorder(QStringList* log, const QString& name, KEventDispatcher* dispatcher)
        : KEventHandler(dispatcher), _log(log), _name(name)
    {
    }
    void note(KEvent& event) { _log->append(QStringLiteral("%1:%2").arg(_name).arg(event._eventId)); }
    void stop(KEvent& event)
    {
        note(event);
        // The event is passed by reference, so the raiser can read this flag after processEvent()
        // returns.
        event._stopProcessing = true;
    }
    void fail(KEvent& event)
    {
        // Recorded before the throw, so the log shows that the handler was entered.
        note(event);
        throw KException(QStringLiteral("handler %1 failed").arg(_name));
    }
    // Not a KException, and nothing is recorded: an empty log then means that no other handler ran
    // either.
    void failForeign(KEvent&) { throw std::runtime_error("foreign"); }
    void text(TextEvent& event) { _log->append(_name + QLatin1Char('=') + event._text); }
    void leave(KEvent& event)
    {
        note(event);
        // Id, object and method are the same three as in connectEvent(). The list of handlers
        // shrinks while the dispatcher is still walking it.
        disconnectEvent(event._eventId, this, &Recorder::leave);
    }
    void addOther(KEvent& event)
    {
        note(event);
        connectEvent(event._eventId, _other, &Recorder::note);
    }

    // Not owned; has to be set before an event reaches addOther().
    Recorder* _other = nullptr;

private:
    QStringList* _log;
    QString _name;
};

// Members are built top to bottom and destroyed in reverse, so the bus and the list exist before
// the recorders and outlive them.
class KEventDispatcherTest : public ::testing::Test
{
protected:
    KEventDispatcher bus;
    QStringList log;
    Recorder a{&log, QStringLiteral("A"), &bus};
    Recorder b{&log, QStringLiteral("B"), &bus};
    Recorder c{&log, QStringLiteral("C"), &bus};
};

} // namespace

TEST_F(KEventDispatcherTest, StopFlagEndsTheDispatchAndTellsTheRaiser)
{
    a.connectEvent(7, &a, &Recorder::note);
    b.connectEvent(7, &b, &Recorder::stop);
    // C is connected after B, so its absence from the log shows that B's flag ended the walk.
    c.connectEvent(7, &c, &Recorder::note);
    KEvent event(7);
    bus.processEvent(event);
    EXPECT_EQ(log, QStringList({QStringLiteral("A:7"), QStringLiteral("B:7")}));
    EXPECT_TRUE(event._stopProcessing);

    // A flag set before raising is only looked at after the first handler.
    log.clear();
    KEvent preset(7);
    preset._stopProcessing = true;
    bus.processEvent(preset);
    // A leaves the flag as it found it, still true, so the check after A ends the dispatch before
    // B.
    EXPECT_EQ(log, QStringList(QStringLiteral("A:7")));

    log.clear();
    KEvent nobody(8);
    bus.processEvent(nobody);
    EXPECT_TRUE(log.isEmpty());
}

TEST_F(KEventDispatcherTest, HandlerExceptionIsLoggedAndTheNextHandlerRuns)
{
    TestLogCapture file;
    bus.setLogStream(file.id());
    a.connectEvent(3, &a, &Recorder::fail);
    // B's entry shows that the exception is caught around the single handler, not around the whole
    // walk.
    b.connectEvent(3, &b, &Recorder::note);
    KEvent event(3);
    bus.processEvent(event);
    EXPECT_EQ(log, QStringList({QStringLiteral("A:3"), QStringLiteral("B:3")}));
    EXPECT_TRUE(file.text().contains(
        QStringLiteral("ERROR] KEventDispatcher::processEvent: Uncaught exception. handler A failed ")))
        << qPrintable(file.text());

    // Exceptions of other types end the dispatch and reach the raiser.
    log.clear();
    // Connected before B, so the empty log proves that B was not reached.
    c.connectEvent(4, &c, &Recorder::failForeign);
    b.connectEvent(4, &b, &Recorder::note);
    KEvent foreign(4);
    EXPECT_THROW(bus.processEvent(foreign), std::runtime_error);
    EXPECT_TRUE(log.isEmpty());
}

TEST_F(KEventDispatcherTest, ConnectionsChangedDuringDispatch)
{
    // The order matters: A has to stand before B for its removal to shift B.
    a.connectEvent(5, &a, &Recorder::leave);
    b.connectEvent(5, &b, &Recorder::note);
    KEvent first(5);
    bus.processEvent(first);
    // A removed itself: B moved into its place and is skipped this time.
    EXPECT_EQ(log, QStringList(QStringLiteral("A:5")));
    log.clear();
    KEvent second(5);
    bus.processEvent(second);
    EXPECT_EQ(log, QStringList(QStringLiteral("B:5")));

    // A handler connected during the dispatch is reached in the same dispatch.
    log.clear();
    // C has no connection for id 6 yet; it gets one only while A handles the event.
    a._other = &c;
    a.connectEvent(6, &a, &Recorder::addOther);
    KEvent third(6);
    bus.processEvent(third);
    EXPECT_EQ(log, QStringList({QStringLiteral("A:6"), QStringLiteral("C:6")}));
}

TEST_F(KEventDispatcherTest, DuplicatesRangesAndHandlerDestruction)
{
    // Equal connections are kept twice. With stop that makes three calls, and since stop also
    // records through note, all three entries read "A:9".
    a.connectEvent(9, &a, &Recorder::note);
    a.connectEvent(9, &a, &Recorder::note);
    a.connectEvent(9, &a, &Recorder::stop);
    KEvent twice(9);
    bus.processEvent(twice);
    EXPECT_EQ(log, QStringList({QStringLiteral("A:9"), QStringLiteral("A:9"), QStringLiteral("A:9")}));
    log.clear();
    // One call removes both equal connections, so only stop is left to write the single entry
    // below.
    a.disconnectEvent(9, &a, &Recorder::note);
    a.disconnectEvent(99, &a, &Recorder::note); // unknown id: nothing happens
    KEvent once(9);
    bus.processEvent(once);
    EXPECT_EQ(log, QStringList(QStringLiteral("A:9")));

    log.clear();
    {
        Recorder temporary(&log, QStringLiteral("T"), &bus);
        temporary.connectEventsRange(28, 43, &temporary, &Recorder::note);
        // Both ends of the range count: 28 to 43 are 16 ids. The loop raises 18 events, and 27 and
        // 44 leave no entry.
        for (int id = 27; id <= 44; ++id) {
            KEvent event(id);
            bus.processEvent(event);
        }
        EXPECT_EQ(log.size(), 16);
        EXPECT_EQ(log.first(), QStringLiteral("T:28"));
        EXPECT_EQ(log.last(), QStringLiteral("T:43"));
        // The end is included here too: 28, 29 and 30 go, and 31 is the first id that still
        // answers.
        temporary.disconnectEventsRange(28, 30, &temporary, &Recorder::note);
        log.clear();
        for (int id = 28; id <= 31; ++id) {
            KEvent event(id);
            bus.processEvent(event);
        }
        EXPECT_EQ(log, QStringList(QStringLiteral("T:31")));
    }
    // The recorder was destroyed with ids 31 to 43 still connected. The empty log shows that its
    // connections went with it.
    log.clear();
    for (int id = 28; id <= 43; ++id) {
        KEvent event(id);
        bus.processEvent(event);
    }
    EXPECT_TRUE(log.isEmpty());
}

TEST_F(KEventDispatcherTest, HandlersTakeTheirConcreteEventType)
{
    a.connectEvent(11, &a, &Recorder::text);
    TextEvent event(11, QStringLiteral("payload"));
    bus.processEvent(event);
    EXPECT_EQ(log, QStringList(QStringLiteral("A=payload")));
}

TEST_F(KEventDispatcherTest, PendingEventsAreCopiesDeliveredOnTheNextCall)
{
    a.connectEvent(12, &a, &Recorder::text);
    {
        TextEvent queued(12, QStringLiteral("copy"));
        KClientData data;
        queued._clientData = &data;
        queued._clientObject = new KClientData;
        bus.addPendingEvent(queued);
        // The delivered text is still "copy", so the payload was taken when the event was queued.
        queued._text = QStringLiteral("changed after queueing");
        std::unique_ptr<KEvent> copy(queued.clone());
        EXPECT_EQ(copy->_clientData, &data);
        // A clone shares the _clientData pointer but starts without a _clientObject, so two events
        // do not refer to the same one.
        EXPECT_EQ(copy->_clientObject, nullptr);
    }
    bus.processPendingEvent();
    EXPECT_EQ(log, QStringList(QStringLiteral("A=copy")));

    // Events queued by another thread while the list is delivered wait for
    // the next call.
    log.clear();
    std::atomic<bool> queuedDuring{false};
    // Queues an event from a second thread in the middle of a delivery. The join makes sure it is
    // queued before the handler returns, and would hang if the delivery held a lock that
    // addPendingEvent() needs.
    struct Queuer : KEventHandler
    {
        Queuer(KEventDispatcher* d, std::atomic<bool>* flag) : KEventHandler(d), _flag(flag) {}
        void onEvent(KEvent&)
        {
            std::thread worker([this] {
                getDispatcher()->addPendingEvent(TextEvent(12, QStringLiteral("from worker")));
                *_flag = true;
            });
            worker.join();
        }
        std::atomic<bool>* _flag;
    } queuer(&bus, &queuedDuring);
    queuer.connectEvent(13, &queuer, &Queuer::onEvent);
    bus.addPendingEvent(KEvent(13));
    // Delivers only event 13. Event 12, queued meanwhile, would have been logged by A if this call
    // had picked it up.
    bus.processPendingEvent();
    EXPECT_TRUE(queuedDuring);
    EXPECT_TRUE(log.isEmpty());
    bus.processPendingEvent();
    EXPECT_EQ(log, QStringList(QStringLiteral("A=from worker")));
}

TEST_F(KEventDispatcherTest, ForeignExceptionInPendingDeliveryKeepsTheRestQueued)
{
    c.connectEvent(14, &c, &Recorder::failForeign);
    a.connectEvent(15, &a, &Recorder::note);
    bus.addPendingEvent(KEvent(14));
    bus.addPendingEvent(KEvent(15));
    EXPECT_THROW(bus.processPendingEvent(), std::runtime_error);
    EXPECT_TRUE(log.isEmpty());
    // Does not throw again: event 14 was taken off the queue before its handler failed, and 15
    // stayed.
    bus.processPendingEvent();
    EXPECT_EQ(log, QStringList(QStringLiteral("A:15")));
}

TEST(KEventDispatcher, IdsStartAfter59678AndTheDefaultBusIsShared)
{
    KEventDispatcher bus;
    EXPECT_EQ(bus.newId(), 59679);
    EXPECT_EQ(bus.newId(), 59680);

    KEventHandler own(&bus);
    EXPECT_EQ(own.getDispatcher(), &bus);
    // The handler draws from its dispatcher's counter, so it continues after the two ids taken
    // from the bus.
    EXPECT_EQ(own.newId(), 59681);
    KEventHandler defaulted;
    EXPECT_EQ(defaulted.getDispatcher(), KEventDispatcher::get());
    EXPECT_EQ(KEventDispatcher::get(), KEventDispatcher::get());
}
