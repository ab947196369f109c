// The scheduler thread with dummy checks on a fresh installation's SQLite
// node database: cycle timing, waking, the pause handshake, restart
// detection, stopping, and the class-wide life cycle.
#include "NCASchedulerThread.h"

#include "KDbConnection.h"
#include "KEventHandler.h"
#include "KException.h"
#include "KScheduledTaskInterface.h"
#include "NCAEvent.h"
#include "NCAEventDispatcher.h"
#include "NCALog.h"
#include "NCANotificationsHandler.h"
#include "TestFiles.h"
#include "TestEnvironment.h"
#include "TestInstallation.h"
#include "TestLogCapture.h"
#include "TestWait.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMap>
#include <QtCore/QThread>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

namespace
{
/// Records the moment of each run (ms since the test began) and runs an
/// optional action.
class DummyCheck : public KScheduledTaskInterface
{
public:
    // The clock is kept by reference, so it must outlive the check. The fixture's clock does,
    // because each test has its scheduler stopped before the fixture is destroyed.
    DummyCheck(const QByteArray& name, const QElapsedTimer& clock, std::function<void(NCASchedulerThread*)> action = {})
        : KScheduledTaskInterface(name), _clock(clock), _action(std::move(action))
    {
    }
    // Runs on the scheduler's thread while the test thread polls runs(). The run is recorded
    // before the action starts, so a check whose action sleeps or throws still counts as run.
    void process(NCASchedulerThread* scheduler) override
    {
        {
            // This scope ends the lock before the action. If it were held through a slow action,
            // runs() would block and a test could not call pause() in the middle of a cycle.
            std::lock_guard<std::mutex> lock(_mutex);
            _runs << _clock.elapsed();
            hadConnection = bool(scheduler->connection);
        }
        if (_action)
            _action(scheduler);
    }
    QList<qint64> runs() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _runs;
    }
    // Returns as soon as the given number of runs has begun, not finished. The action of the last
    // one may still be going on.
    bool waitForRuns(int count, int timeoutMs = 15000) const
    {
        return TestWait::waitUntil([&] { return runs().size() >= count; }, timeoutMs);
    }
    std::atomic<bool> hadConnection{false};

private:
    const QElapsedTimer& _clock;
    std::function<void(NCASchedulerThread*)> _action;
    mutable std::mutex _mutex;
    QList<qint64> _runs;
};

// Replaces the message update with a counter, which shows how many cycles got as far as publishing
// their findings. The counter is atomic because tests read it while the loop is running.
class CountingScheduler : public NCASchedulerThread
{
public:
    using NCASchedulerThread::NCASchedulerThread;
    std::atomic<int> updates{0};

protected:
    void doUpdateMessages() override { ++updates; }
};

class NCASchedulerThreadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(install.isValid());
        config.reset(new NCAConfig(install.path(QStringLiteral("etc/nca.ini"))));
        ASSERT_TRUE(config->loadINISettings());
        _oldLog = NCA_LOG;
        NCA_LOG = log.id();
        clock.start();
        // Only the checks each test adds.
        NCASchedulerThread::_startupParts = NCASchedulerThread::NoParts;
    }
    // Also ends a process-wide instance that a test left behind, and does nothing if there is
    // none. The statics are put back because they outlive the fixture and would otherwise carry
    // over into the next test.
    void TearDown() override
    {
        NCASchedulerThread::shutdown(true);
        NCASchedulerThread::_startupParts = NCASchedulerThread::AllParts;
        NCA_LOG = _oldLog;
    }
    // Works on a copy, so the fixture's configuration keeps its loaded interval and serves as the
    // reference for later comparisons.
    NCAConfig withInterval(int seconds) const
    {
        NCAConfig copy(*config);
        copy._blueprintCheckInterval = seconds;
        return copy;
    }
    static void stopAndDelete(NCASchedulerThread* scheduler)
    {
        scheduler->stop();
        delete scheduler;
    }

    // Must stay ahead of tmpDir, whose initialiser calls install.path(). Destruction runs in
    // reverse, so the environment variable goes before the directory it points into.
    TestInstallation install;
    // Semaphore key files in the installation, which removes their semaphores.
    TestEnvironmentVariable tmpDir{"KOVO_TMPDIR", QFile::encodeName(install.path(QStringLiteral("tmp")))};
    std::unique_ptr<NCAConfig> config;
    TestLogCapture log;
    QElapsedTimer clock;

private:
    KDebug::StreamId _oldLog;
};
} // namespace

TEST_F(NCASchedulerThreadTest, ACycleRunsAtOnceThenEveryIntervalAndAWakeupRunsOneEarly)
{
    auto* scheduler = new CountingScheduler(withInterval(3));
    auto* check = new DummyCheck("first", clock, [](NCASchedulerThread* s) {
        // The cycle's own connection, tuned for SQLite.
        QSqlQuery query(s->connection->getDatabase());
        // SQLite keeps this setting per connection, so it has to be asked on the cycle's own
        // connection. Qt also allows a connection to be used only in the thread that opened it,
        // hence the query inside the check. The value 0 means OFF.
        EXPECT_TRUE(query.exec(QStringLiteral("pragma synchronous")) && query.next());
        EXPECT_EQ(query.value(0).toInt(), 0);
    });
    scheduler->addTask(check);
    scheduler->start();
    ASSERT_TRUE(check->waitForRuns(3));
    QList<qint64> runs = check->runs();
    EXPECT_LT(runs[0], 1500);
    for (int i = 1; i < 3; ++i) {
        // The interval is 3 seconds: 100 ms are allowed below it for timer jitter, and 1500 ms
        // above it because the loop notices a due cycle only on its next pass.
        EXPECT_GE(runs[i] - runs[i - 1], 2900) << i;
        EXPECT_LT(runs[i] - runs[i - 1], 4500) << i;
    }
    EXPECT_TRUE(check->hadConnection);
    EXPECT_EQ(scheduler->updates, 3);

    // Woken a second after a cycle: a cycle within the next pass, then the
    // regular one an interval less one pass later.
    QThread::msleep(1000);
    const qint64 woken = clock.elapsed();
    scheduler->wakeupNext();
    ASSERT_TRUE(check->waitForRuns(5));
    runs = check->runs();
    EXPECT_LT(runs[3] - woken, 1500);
    // With an interval of 3 seconds less a pass of about one, the regular cycle is due some 2000
    // ms after the woken one. The lower bound is again 100 ms less, and the upper one leaves 1500
    // ms.
    EXPECT_GE(runs[4] - runs[3], 1900);
    EXPECT_LT(runs[4] - runs[3], 3500);
    stopAndDelete(scheduler);
}

TEST_F(NCASchedulerThreadTest, ARestartDuringACycleDiscardsItsFindingsAndBringsTheNextCycleForward)
{
    // The logged number and the real gap are separate columns because they can differ: with an
    // interval of 3 the log says 3 seconds while the next cycle comes after about 2.
    const struct
    {
        int interval;
        bool daemonsRestarted;
        int logged;
        int delay;
    } cases[] = {{6, false, 5, 5}, {3, true, 3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        // Captured by reference and changed on the scheduler's thread. The scheduler is deleted at
        // the end of the same pass of the loop, before this variable goes out of scope.
        int cycle = 0;
        auto* scheduler = new CountingScheduler(withInterval(c.interval));
        auto* check = new DummyCheck("restarting", clock, [&](NCASchedulerThread*) {
            // The main thread restarts the server (or the daemons) while the
            // first cycle runs.
            if (++cycle > 1)
                return;
            if (c.daemonsRestarted)
                NCASchedulerThread::_daemonsRestarted = true;
            else
                NCASchedulerThread::setServerStartupTime(NCASchedulerThread::serverStartupTime() + 1);
        });
        scheduler->addTask(check);
        scheduler->start();
        ASSERT_TRUE(check->waitForRuns(2));
        const QList<qint64> runs = check->runs();
        // For the first case the gap must lie from 4900 to below 5900 ms, for the second from 1900
        // to below 2900 ms. The full intervals of 6000 and 3000 ms fall outside, so an unshortened
        // wait fails.
        EXPECT_GE(runs[1] - runs[0], c.delay * 1000 - 100);
        EXPECT_LT(runs[1] - runs[0], c.delay * 1000 + 900); // a full interval would be 1000 more
        // The second run is recorded before its cycle ends, so the cycle gets a moment to reach
        // its update. One update after two cycles shows that the first one's findings were
        // dropped.
        QThread::msleep(200);
        EXPECT_EQ(scheduler->updates, 1);
        EXPECT_FALSE(NCASchedulerThread::_daemonsRestarted);
        stopAndDelete(scheduler);
        EXPECT_TRUE(log.text().contains(
            QStringLiteral("Restart detected. Check is scheduled in: %1 seconds").arg(c.logged)));
    }
    // The capture spans both cases, so this is one line for each kind of restart.
    EXPECT_EQ(log.linesWith(QStringLiteral("Server restarted. ignoring health check results")).size(), 2);
}

TEST_F(NCASchedulerThreadTest, PauseWaitsForTheCycleAndResumeRestartsTheLoop)
{
    auto* scheduler = new CountingScheduler(withInterval(30));
    // The run is recorded before the sleep, so waitForRuns(1) returns with about 2.5 seconds of
    // the cycle left and pause() arrives in the middle of it.
    auto* slow = new DummyCheck("slow", clock, [](NCASchedulerThread*) { QThread::msleep(2500); });
    scheduler->addTask(slow);
    scheduler->start();
    ASSERT_TRUE(slow->waitForRuns(1));
    scheduler->pause();
    // Only after the cycle, its events and the pass's sleep.
    EXPECT_GE(clock.elapsed() - slow->runs()[0], 2500);
    EXPECT_GE(log.linesWith(QStringLiteral("Waiting for NCASchedulerThread to pause..")).size(), 2);
    EXPECT_EQ(log.linesWith(QStringLiteral("NCASchedulerThread is paused..")).size(), 1);

    // Paused: a wake-up waits, the loop says it is suspended.
    scheduler->wakeupNext();
    // Long enough for about two passes of the loop. The regular cycle is 30 seconds away, so only
    // the wake-up could have caused a second run here.
    QThread::msleep(2200);
    EXPECT_EQ(slow->runs().size(), 1);
    EXPECT_GE(log.linesWith(QStringLiteral("NCASchedulerThread is suspended...")).size(), 1);
    scheduler->pause(); // already paused: at once
    EXPECT_EQ(log.linesWith(QStringLiteral("NCASchedulerThread is paused..")).size(), 2);

    scheduler->resume();
    EXPECT_EQ(log.linesWith(QStringLiteral("NCASchedulerThread resumed normal operations")).size(), 1);
    // The default timeout of 15 seconds is half the interval, so a run seen here cannot be the
    // regular one.
    ASSERT_TRUE(slow->waitForRuns(2));

    // Stopped: ends within about a second after the cycle; pause and resume
    // then return at once instead of waiting for a loop that is gone.
    QElapsedTimer timer;
    timer.start();
    // Called while the second cycle is in its 2.5-second sleep. That rest plus a pass of about a
    // second stays below the limit of 5 seconds.
    scheduler->stop();
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(log.linesWith(QStringLiteral("Scheduler thread is shutting down...")).size(), 1);
    timer.restart();
    scheduler->pause();
    scheduler->resume();
    EXPECT_LT(timer.elapsed(), 500);
    EXPECT_EQ(log.linesWith(QStringLiteral("NCASchedulerThread is not running; nothing to pause")).size(), 1);
    delete scheduler;
}

TEST_F(NCASchedulerThreadTest, AnIdleSchedulerStopsWithinAboutASecond)
{
    auto* scheduler = new CountingScheduler(withInterval(30));
    auto* check = new DummyCheck("idle", clock);
    scheduler->addTask(check);
    scheduler->start();
    ASSERT_TRUE(check->waitForRuns(1));
    // Lets the first cycle finish, so that stop() meets a loop that is merely waiting. Sitting out
    // the 30-second interval would break the limit below by far.
    QThread::msleep(300);
    QElapsedTimer timer;
    timer.start();
    scheduler->stop();
    EXPECT_LT(timer.elapsed(), 2000);
    delete scheduler;
}

namespace
{
// Notes for each event 67 on the given bus which configuration it carried and which thread
// delivered it. The mutex is needed because delivery and the test's reading happen on different
// threads.
class PendingRecorder : public KEventHandler
{
public:
    explicit PendingRecorder(KEventDispatcher* bus) : KEventHandler(bus)
    {
        connectEvent(67, this, &PendingRecorder::onEvent);
    }
    void onEvent(NCAEvent& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Keeps the pointer itself, so that the test can tell the scheduler's own configuration
        // object from an equal copy.
        configs << event._config;
        threads << QThread::currentThread();
    }
    std::mutex mutex;
    QList<NCAConfig*> configs;
    QList<QThread*> threads;
};
} // namespace

TEST_F(NCASchedulerThreadTest, FailingChecksAndDisabledChecksLeaveTheLoopRunning)
{
    auto* scheduler = new CountingScheduler(withInterval(30));
    // The exception must be caught around the single check: the check added after it still runs,
    // and the cycle still reaches its update.
    auto* failing = new DummyCheck("failing", clock, [](NCASchedulerThread*) {
        throw KException(QStringLiteral("the web server is down"));
    });
    auto* after = new DummyCheck("after", clock);
    scheduler->addTask(failing);
    scheduler->addTask(after);
    EXPECT_EQ(scheduler->findTaskByName("after"), after);
    try {
        scheduler->findTaskByName("checkDirectives");
        ADD_FAILURE() << "no exception";
    } catch (const KException& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("Requested task 'checkDirectives' does not exist!"));
    }
    // Goes before the scheduler, whose bus it is connected to.
    std::unique_ptr<PendingRecorder> owned(new PendingRecorder(scheduler->eventDispatcher()));
    PendingRecorder& recorder = *owned;
    scheduler->start();
    ASSERT_TRUE(after->waitForRuns(1));
    EXPECT_EQ(scheduler->updates, 1);
    EXPECT_EQ(log.linesWith(QStringLiteral("An exception was thrown during scheduled check: failing . Please check "
                                           "that your WebServer is running! the web server is down"))
                  .size(),
              1)
        << log.text().toStdString();

    // Checks disabled: no cycles, but events queued on the scheduler's bus
    // are still delivered on its thread, with its configuration.
    scheduler->checksEnabled = false;
    scheduler->wakeupNext();
    // Built with null pointers, so the configuration address the recorder sees has to come from
    // the scheduler's side.
    NCAEvent event(67, nullptr, nullptr);
    scheduler->eventDispatcher()->addPendingEvent(event);
    QThread::msleep(2500);
    EXPECT_EQ(after->runs().size(), 1);
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        ASSERT_EQ(recorder.configs.size(), 1);
        EXPECT_EQ(recorder.configs[0], &scheduler->config);
        EXPECT_NE(recorder.threads[0], QThread::currentThread());
    }
    scheduler->checksEnabled = true;
    // Three seconds are far less than the 30-second interval, so this run comes from enabling the
    // checks with a wake-up outstanding, not from the regular schedule.
    EXPECT_TRUE(after->waitForRuns(2, 3000));
    // The order matters: first the thread ends, so nothing is being delivered, then the recorder
    // leaves the bus, then the scheduler that owns the bus goes.
    scheduler->stop();
    owned.reset();
    delete scheduler;
}

// The scheduler's own bus: for an event both take, its slot runs before its
// notifications handler, also after a re-initialisation, which connects
// nothing twice. The virtual-host slots collect the notifications of 82 and
// 83 themselves.
TEST_F(NCASchedulerThreadTest, ItsBusCallsTheSlotsBeforeTheNotificationsHandler)
{
    // Never started: the test only reads which targets the bus holds for an event, so no thread is
    // involved.
    NCASchedulerThread scheduler(*config, NCASchedulerThread::VhostSlots);
    // The handlers for each event in calling order, joined by a blank. An id missing here yields
    // an empty string, so the loop also demands that such events have no target at all.
    const QMap<int, QString> expected = {{18, "scheduler notifications"},
                                         {19, "scheduler notifications"},
                                         {20, "scheduler"},
                                         {21, "scheduler notifications"},
                                         {24, "scheduler notifications"},
                                         {25, "scheduler notifications"},
                                         {26, "scheduler notifications"},
                                         {27, "scheduler notifications"},
                                         {49, "notifications"},
                                         {69, "scheduler notifications"},
                                         {79, "vhosts"},
                                         {82, "vhosts"},
                                         {83, "vhosts"},
                                         {92, "vhosts"},
                                         {94, "notifications"},
                                         {99, "scheduler"}};
    // Round 1 looks at the bus as constructed, round 2 after initialize(). A slot connected twice
    // would show up as "scheduler scheduler notifications" for event 18.
    for (int round = 1; round <= 2; ++round) {
        for (int id = -1; id <= 110; ++id) {
            QStringList called;
            // A target that is neither the scheduler nor its notifications handler is labelled as
            // a virtual-host slot, so a stray handler fails the comparison for ids that expect
            // none.
            for (const KEventHandlerBase* target : scheduler.eventDispatcher()->targets(id))
                called << (target == &scheduler                         ? QStringLiteral("scheduler")
                           : target == scheduler.notificationsHandler() ? QStringLiteral("notifications")
                                                                        : QStringLiteral("vhosts"));
            EXPECT_EQ(called.join(QLatin1Char(' ')).toStdString(), expected.value(id).toStdString())
                << "event " << id << ", round " << round;
        }
        scheduler.initialize(*config);
    }
    // The daemon's main bus is not the scheduler's.
    for (int id : {18, 69, 82, 99})
        EXPECT_TRUE(NCAEventDispatcher::get()->targets(id).isEmpty()) << id;
}

TEST_F(NCASchedulerThreadTest, TheProcessWideInstanceStartsPausesReinitialisesAndStops)
{
    // Nothing before the first start.
    NCASchedulerThread::shutdown(false);
    NCASchedulerThread::shutdown(true);
    try {
        NCASchedulerThread::instance();
        ADD_FAILURE() << "no exception";
    } catch (const KException& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()),
                  QStringLiteral("NULL instance, did you forget to call NCASchedulerThread::startup() ? "));
    }

    NCASchedulerThread::startup(withInterval(30));
    NCASchedulerThread* scheduler = NCASchedulerThread::instance();
    auto* check = new DummyCheck("check", clock);
    scheduler->addTask(check);
    // The loop may already have done its first cycle without any check, and the next would be 30
    // seconds off. The wake-up brings the new check its run without that wait.
    scheduler->wakeupNext();
    ASSERT_TRUE(check->waitForRuns(1));
    EXPECT_EQ(NCASchedulerThread::_nodeId, config->_nodeId);

    // Paused, given a new configuration and resumed: the same checks, checks
    // enabled again, and a cycle at once.
    NCASchedulerThread::shutdown(false);
    scheduler->checksEnabled = false;
    NCAConfig changed = withInterval(20);
    changed._nodeIp = QStringLiteral("10.9.8.7");
    // Taken while the loop is paused, so the number cannot change underneath. It is not assumed to
    // be 1, as the check may have run both in the first cycle and in the woken one.
    const int before = check->runs().size();
    NCASchedulerThread::startup(changed);
    EXPECT_EQ(NCASchedulerThread::instance(), scheduler);
    EXPECT_TRUE(scheduler->checksEnabled);
    EXPECT_EQ(scheduler->nodeIp, QStringLiteral("10.9.8.7"));
    EXPECT_EQ(scheduler->config._blueprintCheckInterval, 20);
    EXPECT_EQ(scheduler->tasks().size(), 1);
    // The new interval is 20 seconds, so a run within 3 seconds shows that resuming starts a cycle
    // by itself.
    EXPECT_TRUE(check->waitForRuns(before + 1, 3000));

    NCASchedulerThread::shutdown(true);
    EXPECT_THROW(NCASchedulerThread::instance(), KException);
}
