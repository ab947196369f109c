/*
 * Runs the real eventd binary as a child process against a temporary installation and checks it
 * from outside, through its sockets, log, SQLite database, shared memory, status channel and exit
 * codes. EventdProcess writes the ini file first, then starts the daemon and waits until its
 * commands socket accepts a connection; only then do the tests send anything. Reports built by the
 * helper functions go out over the events socket, and their effect is read back as rows in
 * monitor.db. Since the daemon works asynchronously, a test waits for a row count or a log line
 * before it makes assertions that depend on it.
 */
#include "KMCommand.h"
#include "KMCommandSerialization.h"
#include "KMEventsReport.h"
#include "KMMapAllocator.h"
#include "KMNetworkClient.h"
#include "NCAIpcProtocol.h"
#include "TestInstallation.h"
#include "TransportTestSupport.h"

#include <gtest/gtest.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <csignal>
#include <cstring>

using namespace TransportTest;

namespace
{
// Upper bound for a wait on the daemon, not a fixed delay: the QProcess waits return as soon as
// their condition holds.
const int LongWaitMs = 60000;

/// The real eventd of a fresh installation, run in the foreground with its
/// temporary files (lock, sockets, shared memory, channel) in the
/// installation's tmp/.
class EventdProcess
{
public:
    /// `directives` replace or add lines of the installed eventd.ini.
    explicit EventdProcess(const QMap<QByteArray, QByteArray>& directives = {})
    {
        EXPECT_TRUE(_install.isValid());
        // The default goes in first, so a test that passes the same key overrides it: QMap::insert
        // replaces an existing value.
        QMap<QByteArray, QByteArray> all{{"kovo_monitor.daemon.log_verbosity", "5"}};
        for (auto it = directives.begin(); it != directives.end(); ++it)
            all.insert(it.key(), it.value());
        setDirectives(QStringLiteral("etc/eventd.ini"), all);
        // The test process needs the same directory that start() hands to the daemon, because the
        // shared memory and status channel clients run in this process.
        qputenv("KOVO_TMPDIR", QFile::encodeName(tmp()));
    }
    ~EventdProcess()
    {
        // A test that leaves early on a failed ASSERT never reaches its stop(), so whatever still
        // runs is killed here before the installation is destroyed.
        for (QProcess* process : _processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(10000);
            }
            delete process;
        }
        ::unlink(KMMapAllocator::pathForName("CollectorUptimeSHM").constData());
        // Cleared only after the segment's path has been worked out above, and cleared at all so
        // that the setting does not leak into the next test.
        qunsetenv("KOVO_TMPDIR");
    }

    void setDirectives(const QString& file, const QMap<QByteArray, QByteArray>& directives)
    {
        // A file ending in a newline splits into a last empty element, so adding b=2 to "a=1\n"
        // gives "a=1\n\nb=2\n": a blank line, but no two directives joined on one line.
        QList<QByteArray> lines = _install.readFile(file).split('\n');
        for (auto it = directives.begin(); it != directives.end(); ++it) {
            const QByteArray line = it.key() + '=' + it.value();
            bool replaced = false;
            for (QByteArray& existing : lines) {
                // The '=' is part of the match so that a key does not hit a longer key that begins
                // with it. The loop goes on after a hit, so duplicates of a directive all get the
                // new value. A line with a space before '=' does not match, and the directive is
                // then appended.
                if (existing.startsWith(it.key() + '=')) {
                    existing = line;
                    replaced = true;
                }
            }
            if (!replaced)
                lines.append(line);
        }
        _install.writeFile(file, lines.join('\n') + '\n');
    }

    QString tmp() const { return _install.path(QStringLiteral("tmp")); }
    QString eventsSocket() const { return _install.path(QStringLiteral("tmp/monitor_events.sock")); }
    QString commandsSocket() const { return _install.path(QStringLiteral("tmp/monitor_commands.sock")); }
    QString log() const { return QString::fromUtf8(_install.readFile(QStringLiteral("var/log/eventd.log"))); }
    bool waitForLog(const QString& text, int count = 1)
    {
        // The whole log is counted from its beginning. To wait for a new occurrence of a text that
        // may already be there, pass the earlier count plus one.
        return waitUntil([&] { return log().count(text) >= count; }, LongWaitMs);
    }

    // Returns without checking that the daemon came up, which lets a test start an instance that
    // is expected to exit. The fixture keeps ownership of the returned process.
    QProcess* start(const QMap<QString, QString>& environment = {})
    {
        auto* process = new QProcess;
        _processes << process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KOVO_TMPDIR"), tmp());
        // Applied last, so a caller can override inherited variables and even KOVO_TMPDIR.
        for (auto it = environment.begin(); it != environment.end(); ++it)
            env.insert(it.key(), it.value());
        process->setProcessEnvironment(env);
        // The daemon's output goes straight to the test's own streams and cannot be read from the
        // QProcess; tests look at the log file instead.
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start(QStringLiteral(EVENTD_BINARY),
                       {QStringLiteral("-e"), _install.path(QStringLiteral("etc/eventd.ini"))});
        process->waitForStarted(LongWaitMs);
        return process;
    }
    /// Started and answering on its commands socket.
    QProcess* startReady(const QMap<QString, QString>& environment = {})
    {
        QProcess* process = start(environment);
        EXPECT_TRUE(waitUntilReady()) << log().toStdString();
        return process;
    }
    bool waitUntilReady()
    {
        // The socket file can exist before anyone listens on it, so a connection is made as well.
        // It is closed again without sending a command.
        if (!waitUntil([&] { return QFile::exists(commandsSocket()); }, LongWaitMs))
            return false;
        const int peer = connectUnix(commandsSocket());
        if (peer == -1)
            return false;
        ::close(peer);
        return true;
    }
    // The process must still be running: processId() is 0 once it has ended, and kill() with pid 0
    // signals the whole process group of the test.
    static int stop(QProcess* process, int signal)
    {
        ::kill(static_cast<pid_t>(process->processId()), signal);
        process->waitForFinished(LongWaitMs);
        return process->exitCode();
    }

    /// One command on a fresh connection; the bytes of the answer.
    QByteArray command(KMCommand::COMMAND_TYPES_t type, const QVariantMap& data = {})
    {
        KMCommand command;
        command.setType(type);
        for (auto it = data.begin(); it != data.end(); ++it)
            command.addData(it.key(), it.value());
        return raw(KMCommandSerialization().serialize(&command));
    }
    QByteArray raw(const QByteArray& message)
    {
        const int peer = connectUnix(commandsSocket());
        writeAll(peer, frame(message));
        // Nine bytes are a full answer: a four-byte length and the five letters of "reply".
        const QByteArray answer = readBytes(peer, 9, LongWaitMs);
        ::close(peer);
        return answer;
    }

    // Attaches anew on each call and returns -1 if the segment does not exist, which a check for a
    // positive stamp then catches.
    qint64 collectorStamp()
    {
        KMMapAllocator segment;
        if (!segment.attach("CollectorUptimeSHM"))
            return -1;
        qint64 value = 0;
        std::memcpy(&value, segment.offsetToPtr(0, sizeof(qint64)), sizeof(value));
        return value;
    }

    // Returns -1 while the database cannot be opened or the table does not exist yet, so a test
    // can poll for a count right after startup without mistaking that state for an empty table.
    int countRows(const QString& table)
    {
        int count = -1;
        {
            // The inner block destroys the query and the connection object before
            // removeDatabase(), which requires that nothing uses the connection any more. The name
            // "check" can then be registered again by the next call.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
            db.setDatabaseName(_install.path(QStringLiteral("var/db/monitor.db")));
            if (db.open()) {
                QSqlQuery query(db);
                if (query.exec(QStringLiteral("SELECT COUNT(*) FROM ") + table) && query.next())
                    count = query.value(0).toInt();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("check"));
        return count;
    }

    TestInstallation _install;
    // Owning pointers, deleted in the destructor; start() adds a process before launching it, so
    // one that fails to start is freed too.
    QList<QProcess*> _processes;
};

// Gives 32 upper-case hex digits, a form the daemon accepts as an aggregation key. The same number
// always gives the same key, and different numbers stand for different issues.
QByteArray keyOf(int i)
{
    return QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Md5).toHex().toUpper();
}

/// A report of first-time events with the given keys; `padding` bytes of
/// request data make it as large as a test needs.
QByteArray reportWithKeys(const QList<QByteArray>& keys, int padding = 0)
{
    KMEventsReport report(0, 0);
    report.getRequest().setRequestData("/var/www/index.php", "srv", "example.com", "/shop?id=1", true, true);
    if (padding > 0)
        report.getRequest().setVarExportSuperGlobals(QByteArray(padding, 'p'), "", "", "");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // One event per key, so a report with distinct keys is expected to add as many rows as it has
    // keys.
    for (const QByteArray& key : keys) {
        KMEvent& event = report.newEvent();
        event.setEventType(KMonitorDefines::ET_FUNCTION_ERROR);
        event.setSeverity(KMonitorDefines::ES_SEVERE);
        event.setAggKey(key);
        event.setIsLight(false);
        event.setRepeats(1);
        event.setFirstOccurance(now);
        event.setLastOccurance(now);
        event.setMatchedRule(3, "Errors", "failing functions");
    }
    return report.serialize();
}

QByteArray reportWithKey(const QByteArray& key)
{
    return reportWithKeys({key});
}

/// A one-event report of exactly `size` bytes.
QByteArray reportOfSize(const QByteArray& key, int size)
{
    // Two probes 1000 padding bytes apart cancel out the fixed part of the report and show what
    // one padding byte costs when serialized. If the sizes differ by 2000, a byte costs 2, and the
    // missing size - small bytes need half as many extra padding bytes. The size has to be
    // reachable in whole steps, which the check below confirms.
    const int small = reportWithKeys({key}, 1000).size();
    const int large = reportWithKeys({key}, 2000).size();
    const int perByte = (large - small) / 1000;
    const QByteArray report = reportWithKeys({key}, 1000 + (size - small) / perByte);
    EXPECT_EQ(report.size(), size);
    return report;
}

// The length 5 as four big-endian bytes, then the text itself.
const QByteArray Reply = QByteArray::fromHex("00000005") + "reply";
} // namespace

TEST(EventdBinary, StoresReportsAnswersCommandsAndStopsInOrder)
{
    EventdProcess eventd;
    QProcess* process = eventd.startReady();
    const qint64 started = eventd.collectorStamp();
    EXPECT_GT(started, 0);
    // A fresh installation names no web-server group: the daemon says so and runs.
    EXPECT_TRUE(eventd.log().contains(QStringLiteral("kovo.httpd_gid is not set")));

    // A report reaches monitor.db; one whose key is no aggregation key is dropped.
    KMNetworkClient sender(eventd.eventsSocket());
    sender.send(reportWithKey(keyOf(1)));
    sender.send(reportWithKey("x' OR 1=1 --"));
    ASSERT_TRUE(waitUntil([&] { return eventd.countRows(QStringLiteral("events")) == 1; }, LongWaitMs))
        << eventd.log().toStdString();
    EXPECT_TRUE(eventd.waitForLog(QStringLiteral("Dropped an events report with an invalid aggregation key")));

    // Every command is answered "reply", known or not.
    struct Case
    {
        KMCommand::COMMAND_TYPES_t type;
        QVariantMap data;
        const char* logged;
    };
    // The order matters: CT_DELETE_ALL_EVENTS comes last, and the row count after the loop relies
    // on it.
    const QList<Case> cases{
        {KMCommand::CT_NO_OP, {}, nullptr},
        {KMCommand::CT_NONE, {}, "Unknown command-type: 0"},
        {KMCommand::CT_LAST, {}, "Unknown command-type: 10"},
        {KMCommand::CT_CHANGE_ISSUE_STATUS, {{"agg-key", keyOf(1)}, {"status", 1}}, nullptr},
        {KMCommand::CT_DELETE_ISSUE_FROM_CACHE, {{"issue-id", 1}, {"agg-key", keyOf(1)}}, nullptr},
        {KMCommand::CT_DELETE_MULTIPLE_ISSUE_FROM_CACHE, {{"agg-keys", KMCommandSerialization::packAggKeys({})}},
         "Node's uptime flag was updated to NOW"},
        {KMCommand::CT_RELOAD_CONFIGURATION, {}, "Reload configuration is now taking place"},
        {KMCommand::CT_DELETE_ALL_EVENTS, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        EXPECT_EQ(eventd.command(c.type, c.data), Reply);
        if (c.logged) {
            EXPECT_TRUE(eventd.waitForLog(QString::fromLatin1(c.logged))) << c.logged;
        }
    }
    EXPECT_EQ(eventd.raw("\x01"), Reply); // too short for a type
    EXPECT_EQ(eventd.countRows(QStringLiteral("events")), 0); // emptied by the last command
    EXPECT_GE(eventd.collectorStamp(), started);

    // The status channel answers the node agent.
    NCAIpcProtocol nca(KDebug::DEVNULL);
    ASSERT_TRUE(nca.connect(QStringLiteral("nca_eventd")));
    ASSERT_TRUE(nca.sendCommand(nca::CommandType(0)));
    const NCADaemonStatus status = nca.readResponse(10);
    EXPECT_EQ(status.statusCode, 0);
    EXPECT_EQ(status.customStatusString, QString());
    EXPECT_EQ(nca.getDirectiveValue(QStringLiteral("kovo_monitor.daemon.log_verbosity")), QStringLiteral("5"));
    EXPECT_EQ(nca.getDirectiveValue(QStringLiteral("kovo_monitor.not_written_here")), QString());
    nca.disconnect();

    // A second instance of the installation refuses to start.
    QProcess* second = eventd.start();
    ASSERT_TRUE(second->waitForFinished(LongWaitMs));
    EXPECT_EQ(second->exitCode(), 1);
    EXPECT_TRUE(eventd.waitForLog(QStringLiteral("An instance of Eventd is already runing. Exiting")));

    // SIGTERM ends the daemon with code 0, its steps in order.
    sender.send(reportWithKey(keyOf(2)));
    // The table was emptied above, so a count of 1 can only be the new report, and it shows that
    // the first daemon still works after the second was refused.
    ASSERT_TRUE(waitUntil([&] { return eventd.countRows(QStringLiteral("events")) == 1; }, LongWaitMs));
    EXPECT_EQ(EventdProcess::stop(process, SIGTERM), 0);
    const QString log = eventd.log();
    const int down = log.indexOf(QStringLiteral("Eventd is going down. Performing Shutdown"));
    const int called = log.indexOf(QStringLiteral("KMProcessEventsThread::shutdown-> Called to shutdown"));
    const int noticed = log.indexOf(QStringLiteral("KMProcessEventsThread::run-> Shutdown call was noticed"));
    // indexOf() gives -1 for a missing line, so once the first position is known to be at least 0,
    // the two strict comparisons prove both presence and order.
    EXPECT_GE(down, 0);
    EXPECT_GT(called, down);
    EXPECT_GT(noticed, called);
}

TEST(EventdBinary, FullQueueDropsWithOneLineAndHangUpStillStoresWhatWasQueued)
{
    // The consumer gathers for a long time, so everything sent stays queued
    // until the stop.
    EventdProcess eventd({{"kovo_monitor.queue_flush_interval", "1000"}});
    QProcess* process = eventd.startReady();

    // The default budget of 5 MB: eight reports fill it exactly and are
    // accepted; the ninth is dropped with one line, the tenth silently.
    const int budget = 5 * 1048576;
    KMNetworkClient sender(eventd.eventsSocket());
    for (int i = 0; i < 10; ++i)
        sender.send(reportOfSize(keyOf(100 + i), budget / 8));
    const QString full = QStringLiteral("Events Report Queue size has reached its size limit of: 5242880 . Current "
                                        "size is: 5242880 ,incoming new buffer size is: 655360");
    // Waits until all ten arrivals are logged; counting the drop lines earlier could miss a second
    // one.
    EXPECT_TRUE(eventd.waitForLog(QStringLiteral("KEventdMgr::recieveEventFromNetwork"), 10));
    EXPECT_EQ(eventd.log().count(full), 1) << eventd.log().toStdString();
    // Matches the message with whatever numbers it carries, so a further drop line with other
    // sizes would fail here although the check above would pass.
    EXPECT_EQ(eventd.log().count(QStringLiteral("Events Report Queue size has reached")), 1);
    EXPECT_EQ(eventd.countRows(QStringLiteral("events")), 0);

    // SIGHUP ends with code 1; what was accepted is stored on the way out.
    EXPECT_EQ(EventdProcess::stop(process, SIGHUP), 1);
    // The ten keys differ, so the eight accepted reports become eight separate rows.
    EXPECT_EQ(eventd.countRows(QStringLiteral("events")), 8);
    EXPECT_TRUE(eventd.log().contains(QStringLiteral("Processing 8 queued reports before stopping")));
}

TEST(EventdBinary, BatchesCommitEveryFiveHundredEventsAndAtTheirEnd)
{
    EventdProcess eventd;
    QProcess* process = eventd.startReady();
    KMNetworkClient sender(eventd.eventsSocket());
    // One report is one batch: its events are committed at each 500th write
    // and what is left at the batch's end.
    struct Case
    {
        int events;
        const char* midway;   // logged after the 500th write, if any
        const char* atTheEnd; // logged by the batch's final commit, if any
    };
    const QList<Case> cases{
        {499, nullptr, "Performing Commit 499 "},
        {500, "Commit Performed 500 ", nullptr},
        {501, "Commit Performed 500 ", "Performing Commit 1 "},
    };
    // Moves on by the size of each batch so that no key repeats: 1000 to 1498, 1499 to 1998, then
    // 1999 to 2499. The expected totals are therefore 499, 999 and 1500.
    int first = 1000;
    int stored = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        // Counted before sending because the 500 and 501 cases log the same midway line; the last
        // case has to see a second one, not the one left by its predecessor.
        const int midwayBefore = c.midway ? eventd.log().count(QLatin1String(c.midway)) : 0;
        const int endBefore = c.atTheEnd ? eventd.log().count(QLatin1String(c.atTheEnd)) : 0;
        QList<QByteArray> keys;
        for (int i = 0; i < c.events; ++i)
            keys << keyOf(first + i);
        first += c.events;
        sender.send(reportWithKeys(keys));
        stored += c.events;
        // The count is read over a separate connection, which sees committed rows only, so
        // reaching the total means that the batch's last commit is done.
        ASSERT_TRUE(waitUntil([&] { return eventd.countRows(QStringLiteral("events")) == stored; }, LongWaitMs));
        if (c.midway) {
            EXPECT_TRUE(eventd.waitForLog(QLatin1String(c.midway), midwayBefore + 1));
        }
        if (c.atTheEnd) {
            EXPECT_TRUE(eventd.waitForLog(QLatin1String(c.atTheEnd), endBefore + 1));
        }
    }
    EXPECT_EQ(EventdProcess::stop(process, SIGTERM), 0);
    // The 500-event batch left nothing for its end, and no batch committed more than 500 at once.
    const QString log = eventd.log();
    // One each from the 500 and 501 batches; the two final commits counted next come from the 499
    // and 501 batches.
    EXPECT_EQ(log.count(QStringLiteral("Commit Performed 500 ")), 2);
    EXPECT_EQ(log.count(QStringLiteral("KMEventProcessorDatabase::process-> Performing Commit")), 2);
}

TEST(EventdBinary, WithoutAnIniFileItPrintsTheUsageAndFails)
{
    QProcess process;
    // The option is given without its path. No installation is needed, as the process is expected
    // to exit by itself.
    process.start(QStringLiteral(EVENTD_BINARY), {QStringLiteral("-e")});
    ASSERT_TRUE(process.waitForFinished(LongWaitMs));
    EXPECT_EQ(process.exitCode(), 1);
    // Both streams are joined so that the checks do not depend on which one carries the usage
    // text.
    const QByteArray err = process.readAllStandardError() + process.readAllStandardOutput();
    EXPECT_TRUE(err.contains("Usage:")) << err.constData();
    EXPECT_TRUE(err.contains("-i <Eventd ini file>"));
    EXPECT_TRUE(err.contains("Failed to start EventdService"));
}
