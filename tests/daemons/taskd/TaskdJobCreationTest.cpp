// The three job-creation commands against the job store the test program is
// built for: the reply is the new job's id, or the store's own message.
#include "TaskdProcess.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>

#include <atomic>
#include <thread>

using namespace TaskdTest;

namespace
{
QByteArray frame(const QByteArray& body)
{
    return QByteArray::number(body.size()) + ':' + body;
}

QByteArray named(const QByteArray& name)
{
    return frame(R"({"cmd":"createHttpJob","script":"/a.php","options":{"name":")" + name + "\"}}");
}

/// Stops the process and waits until it is stopped (the signal is not
/// acted on at once).
bool stopped(pid_t pid)
{
    if (::kill(pid, SIGSTOP) != 0)
        return false;
    return waitUntil([pid] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = stat.readAll();
        // "pid (name) state ...": the state follows the name's last ')'.
        const int close = text.lastIndexOf(')');
        return close > 0 && text.mid(close + 2, 1) == "T";
    });
}

/// The name of every job in the database, by id.
QHash<qint64, QByteArray> jobNames(TaskdProcess& daemon)
{
    QHash<qint64, QByteArray> names;
    {
        QSqlDatabase db = daemon.checkDatabase();
        EXPECT_TRUE(db.open());
        QSqlQuery query(db);
        EXPECT_TRUE(query.exec(QStringLiteral("SELECT id, name FROM jobqueue_job")));
        while (query.next())
            names.insert(query.value(0).toLongLong(), query.value(1).toByteArray());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    return names;
}
} // namespace

TEST(TaskdJobCreationTest, TheCommandsReplyTheNewJobsIdOrTheStoresMessage)
{
    TaskdProcess daemon({{"execute_jobs", "0"}}); // jobs keep the status creation gave them
    QProcess* process = daemon.startReady();
    ASSERT_TRUE(process);
    const QByteArray failed = daemon.request(R"({"cmd":"createCliJob","script":"true"})");
    ASSERT_GT(failed.toLongLong(), 0) << failed.constData();
    daemon.exec(QStringLiteral("UPDATE jobqueue_job SET status = 5 WHERE id = %1").arg(QString::fromLatin1(failed)));

    const struct {
        QByteArray request;
        QByteArray reply; ///< empty: a new job's id
        int type;
        int status;
        int queue;
    } cases[] = {
        {R"({"cmd":"createHttpJob","script":"/a.php","vars":{"a":1}})", "", 0, 0, 1},
        {R"({"cmd":"createHttpJob","script":"https://127.0.0.1/a.php"})", "", 4, 0, 1},
        {R"({"cmd":"createCliJob","script":"curl https://127.0.0.1/"})", "", 3, 0, 1},
        {R"({"cmd":"createPHPCliJob","script":"/x.php","options":{"queue_name":"default"}})", "", 2, 0, 1},
        {R"({"cmd":"createHttpJob","script":"/r.php","options":{"interval":"M 5"}})", "", 0, 9, 1},
        {R"({"cmd":"createCliJob","script":"true","options":{"predecessor":)" + failed + "}}", "", 3, 15, 1},
        {R"({"cmd":"createCliJob","script":"true","options":{"queue_name":"nope"}})", R"("No such queue - nope")", 0, 0,
         0},
        {R"({"cmd":"createHttpJob","script":"/a.php","vars":"abc"})", R"({"jq-internal-error":"Bad vars"})", 0, 0, 0},
    };
    for (const auto& c : cases) {
        const QByteArray reply = daemon.request(c.request);
        if (!c.reply.isEmpty()) {
            EXPECT_EQ(reply, c.reply) << c.request.constData();
            continue;
        }
        ASSERT_GT(reply.toLongLong(), 0) << c.request.constData() << " -> " << reply.constData();
        const QVariantMap job = daemon.job(reply);
        EXPECT_EQ(job.value(QStringLiteral("type")).toInt(), c.type) << c.request.constData();
        EXPECT_EQ(job.value(QStringLiteral("status")).toInt(), c.status) << c.request.constData();
        EXPECT_EQ(job.value(QStringLiteral("queue_id")).toInt(), c.queue) << c.request.constData();
        EXPECT_EQ(job.value(QStringLiteral("end_time")).isNull(), c.status != 15) << c.request.constData();
    }
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
}

// Creations from several clients that the daemon finds ready at once are
// stored in one commit; each client still gets the id of its own job (or its
// own error), and a client that sent two creations ahead gets both in order.
TEST(TaskdJobCreationTest, CreationsArrivingTogetherShareACommitAndEachClientGetsItsOwnJob)
{
    TaskdProcess daemon({{"execute_jobs", "0"}});
    QProcess* process = daemon.startReady();
    ASSERT_TRUE(process);
    const pid_t pid = pid_t(process->processId());
    const int clients = 5;
    QVector<int> fds;
    for (int i = 0; i < clients; ++i) {
        fds << connectUnix(daemon.socketPath());
        ASSERT_GE(fds.last(), 0);
        // Answered, so accepted: the rounds find every connection open.
        ASSERT_TRUE(writeAll(fds.last(), frame(R"({"cmd":"getQueues"})")));
        ASSERT_NE(TaskdProcess::readFrame(fds.last()), "CLOSED");
    }
    QHash<QByteArray, QByteArray> replies; ///< by the name each client asked for
    for (int round = 0; round < 3; ++round) {
        const QByteArray tag = 'r' + QByteArray::number(round);
        // Stopped, the daemon finds every request waiting when it goes on.
        ASSERT_TRUE(stopped(pid));
        for (int i = 0; i < clients; ++i) {
            QByteArray bytes = named(tag + "c" + QByteArray::number(i));
            if (i == 1)
                bytes = frame(R"({"cmd":"createHttpJob","script":"/a.php","options":{"queue_name":"nope"}})");
            if (i == 2)
                bytes += named(tag + "c2-second");
            ASSERT_TRUE(writeAll(fds[i], bytes));
        }
        ASSERT_EQ(::kill(pid, SIGCONT), 0);
        for (int i = 0; i < clients; ++i) {
            replies.insert(i == 1 ? tag + "bad" : tag + "c" + QByteArray::number(i), TaskdProcess::readFrame(fds[i]));
            if (i == 2)
                replies.insert(tag + "c2-second", TaskdProcess::readFrame(fds[i]));
        }
    }
    for (int fd : fds)
        ::close(fd);
    const QHash<qint64, QByteArray> names = jobNames(daemon);
    for (auto it = replies.cbegin(); it != replies.cend(); ++it) {
        if (it.key().endsWith("bad")) {
            EXPECT_EQ(it.value(), R"("No such queue - nope")");
            continue;
        }
        ASSERT_GT(it.value().toLongLong(), 0) << it.key().constData() << " -> " << it.value().constData();
        EXPECT_EQ(names.value(it.value().toLongLong()), it.key()) << "a client was given another client's job";
    }
    EXPECT_EQ(names.size(), 3 * clients);
    if (!TaskdProcess::onMariaDb()) {
        EXPECT_EQ(daemon.log().count(QStringLiteral("Creating %1 jobs in one commit").arg(clients)), 3);
    }
    EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
}

// A daemon told to end while several clients' creations are in hand answers
// every one it stored (their sync may be running on the store's own thread)
// and stores none it closes a connection on unanswered.
TEST(TaskdJobCreationTest, CreationsInHandAtTheEndAreAnsweredOnceStored)
{
    for (int round = 0; round < 3; ++round) {
        TaskdProcess daemon({{"execute_jobs", "0"}});
        QProcess* process = daemon.startReady();
        ASSERT_TRUE(process);
        const pid_t pid = pid_t(process->processId());
        QVector<int> fds;
        for (int i = 0; i < 4; ++i) {
            fds << connectUnix(daemon.socketPath());
            ASSERT_GE(fds.last(), 0);
            ASSERT_TRUE(writeAll(fds.last(), frame(R"({"cmd":"getQueues"})")));
            ASSERT_NE(TaskdProcess::readFrame(fds.last()), "CLOSED");
        }
        // The first creation after the store opened syncs in its commit.
        ASSERT_TRUE(writeAll(fds[0], named("first")));
        ASSERT_GT(TaskdProcess::readFrame(fds[0]).toLongLong(), 0);
        // Stopped, the daemon finds the creations and the signal together.
        ASSERT_TRUE(stopped(pid));
        for (int i = 0; i < fds.size(); ++i)
            ASSERT_TRUE(writeAll(fds[i], named("end" + QByteArray::number(round) + "c" + QByteArray::number(i))));
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ASSERT_EQ(::kill(pid, SIGCONT), 0);
        QVector<QByteArray> replies;
        for (int fd : fds) {
            replies << TaskdProcess::readFrame(fd);
            ::close(fd);
        }
        ASSERT_TRUE(process->waitForFinished(LongWaitMs));
        EXPECT_EQ(process->exitCode(), 0) << process->readAllStandardError().toStdString();
        QHash<QByteArray, qint64> stored;
        const QHash<qint64, QByteArray> names = jobNames(daemon);
        for (auto it = names.cbegin(); it != names.cend(); ++it)
            stored.insert(it.value(), it.key());
        for (int i = 0; i < replies.size(); ++i) {
            const QByteArray name = "end" + QByteArray::number(round) + "c" + QByteArray::number(i);
            if (replies[i] == "CLOSED")
                EXPECT_FALSE(stored.contains(name)) << name.constData() << " was stored but not answered";
            else
                EXPECT_EQ(replies[i].toLongLong(), stored.value(name, -1)) << name.constData();
        }
    }
}

// A daemon killed while clients submit has stored every job whose id it gave:
// the id goes out only after the commit that holds the job.
TEST(TaskdJobCreationTest, AKilledDaemonLosesNoAcknowledgedJob)
{
    TaskdProcess daemon({{"execute_jobs", "0"}});
    QProcess* process = daemon.startReady();
    ASSERT_TRUE(process);
    QMutex mutex;
    QHash<qint64, QByteArray> acknowledged;
    std::atomic<int> count{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            const int fd = connectUnix(daemon.socketPath());
            // Each read ends when the killed daemon's socket closes.
            for (int n = 0; fd >= 0 && n < 100000; ++n) {
                const QByteArray name = 'c' + QByteArray::number(c) + '-' + QByteArray::number(n);
                if (!writeAll(fd, named(name)))
                    break;
                const qint64 id = TaskdProcess::readFrame(fd).toLongLong();
                if (id <= 0)
                    break;
                QMutexLocker locker(&mutex);
                acknowledged.insert(id, name);
                ++count;
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    EXPECT_TRUE(waitUntil([&] { return count >= 300; }));
    ::kill(pid_t(process->processId()), SIGKILL);
    EXPECT_TRUE(process->waitForFinished(LongWaitMs));
    for (std::thread& client : clients)
        client.join();
    const QHash<qint64, QByteArray> names = jobNames(daemon);
    int lost = 0;
    for (auto it = acknowledged.cbegin(); it != acknowledged.cend(); ++it)
        lost += names.value(it.key()) == it.value() ? 0 : 1;
    EXPECT_EQ(lost, 0) << "of " << acknowledged.size() << " acknowledged jobs";
    EXPECT_GE(acknowledged.size(), 300);
}
