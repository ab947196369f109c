#ifndef EVENTDPROCESS_H
#define EVENTDPROCESS_H

// The real eventd program on a fresh installation tree, for the tests that
// start it: its ini files, its log, its sockets and what it stored.
#include "DaemonBinaries.h"
#include "KMCommand.h"
#include "KMCommandSerialization.h"
#include "KMEventsReport.h"
#include "KMMapAllocator.h"
#include "KovoServerInfo.h"
#include "TestFiles.h"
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

namespace EventdTest
{
using namespace TransportTest;

const int LongWaitMs = 60000;
const QByteArray Reply = QByteArray::fromHex("00000005") + "reply";

/// The daemon of one installation, run in the foreground with its temporary
/// files (lock, sockets, shared memory, channel) in the installation's tmp/.
class EventdProcess
{
public:
    /// `directives` replace or add lines of the installed eventd.ini.
    explicit EventdProcess(const QMap<QByteArray, QByteArray>& directives = {})
    {
        EXPECT_TRUE(_install.isValid());
        QMap<QByteArray, QByteArray> all{{"kovo_monitor.daemon.log_verbosity", "5"}};
        for (auto it = directives.begin(); it != directives.end(); ++it)
            all.insert(it.key(), it.value());
        setDirectives(QStringLiteral("etc/eventd.ini"), all);
        qputenv("KOVO_TMPDIR", QFile::encodeName(tmp()));
    }
    ~EventdProcess()
    {
        for (QProcess* process : _processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(10000);
            }
            delete process;
        }
        ::unlink(KMMapAllocator::pathForName("CollectorUptimeSHM").constData());
        qunsetenv("KOVO_TMPDIR");
    }
    EventdProcess(const EventdProcess&) = delete;
    EventdProcess& operator=(const EventdProcess&) = delete;

    /// Replaces the lines of the given directives in an ini file of the
    /// installation, or adds them.
    void setDirectives(const QString& file, const QMap<QByteArray, QByteArray>& directives)
    {
        TestFiles::setIniDirectives(_install.path(file), directives);
    }

    QString path(const QString& relative) const { return _install.path(relative); }
    QString tmp() const { return path(QStringLiteral("tmp")); }
    QString eventsSocket() const { return path(QStringLiteral("tmp/monitor_events.sock")); }
    QString commandsSocket() const { return path(QStringLiteral("tmp/monitor_commands.sock")); }
    QString log() const { return QString::fromUtf8(_install.readFile(QStringLiteral("var/log/eventd.log"))); }
    bool waitForLog(const QString& text, int count = 1)
    {
        return waitUntil([&] { return log().count(text) >= count; }, LongWaitMs);
    }

    QProcess* start(const QMap<QString, QString>& environment = {})
    {
        auto* process = new QProcess;
        _processes << process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KOVO_TMPDIR"), tmp());
        for (auto it = environment.begin(); it != environment.end(); ++it)
            env.insert(it.key(), it.value());
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->start(daemonBinary("eventd"), {QStringLiteral("-e"), path(QStringLiteral("etc/eventd.ini"))});
        process->waitForStarted(LongWaitMs);
        return process;
    }
    /// Started and accepting on both its sockets: the daemon opens them one
    /// after the other, so a test that sends events as soon as the commands
    /// socket answers can still find the events socket missing.
    QProcess* startReady(const QMap<QString, QString>& environment = {})
    {
        QProcess* process = start(environment);
        EXPECT_TRUE(waitUntilReady()) << log().toStdString();
        return process;
    }
    bool waitUntilReady()
    {
        for (const QString& socket : {commandsSocket(), eventsSocket()})
            if (!waitUntilAccepting(socket, [] { return true; }, LongWaitMs))
                return false;
        return true;
    }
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
        const QByteArray answer = readBytes(peer, 9, LongWaitMs);
        ::close(peer);
        return answer;
    }

    qint64 collectorStamp()
    {
        KMMapAllocator segment;
        if (!segment.attach("CollectorUptimeSHM"))
            return -1;
        qint64 value = 0;
        std::memcpy(&value, segment.offsetToPtr(0, sizeof(qint64)), sizeof(value));
        return value;
    }

    /// The first column of each row of a query on monitor.db.
    QStringList column(const QString& select)
    {
        QStringList values;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
            db.setDatabaseName(KovoServerInfo::sqliteDbFile(path(QStringLiteral("var/db")), QStringLiteral("monitor.db")));
            if (db.open()) {
                QSqlQuery query(db);
                if (query.exec(select))
                    while (query.next())
                        values << query.value(0).toString();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("check"));
        return values;
    }
    int countRows(const QString& table)
    {
        const QStringList count = column(QStringLiteral("SELECT COUNT(*) FROM ") + table);
        return count.isEmpty() ? -1 : count.first().toInt();
    }

    TestInstallation _install;
    QList<QProcess*> _processes;
};

inline QByteArray keyOf(int i)
{
    return QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Md5).toHex().toUpper();
}

/// A report of first-time events with the given keys, each with `repeats`;
/// `padding` bytes of request data make it as large as a test needs.
inline QByteArray reportWithKeys(const QList<QByteArray>& keys, int padding = 0, int repeats = 1,
                                 qint64 time = QDateTime::currentSecsSinceEpoch())
{
    KMEventsReport report(0, 0);
    report.getRequest().setRequestData("/var/www/index.php", "srv", "example.com", "/shop?id=1", true, true);
    if (padding > 0)
        report.getRequest().setVarExportSuperGlobals(QByteArray(padding, 'p'), "", "", "");
    for (const QByteArray& key : keys) {
        KMEvent& event = report.newEvent();
        event.setEventType(KMonitorDefines::ET_FUNCTION_ERROR);
        event.setSeverity(KMonitorDefines::ES_SEVERE);
        event.setAggKey(key);
        event.setIsLight(false);
        event.setRepeats(repeats);
        event.setFirstOccurance(time);
        event.setLastOccurance(time);
        event.setMatchedRule(3, "Errors", "failing functions");
    }
    return report.serialize();
}

inline QByteArray reportWithKey(const QByteArray& key)
{
    return reportWithKeys({key});
}

/// A one-event report of exactly `size` bytes.
inline QByteArray reportOfSize(const QByteArray& key, int size)
{
    const int small = reportWithKeys({key}, 1000).size();
    const int large = reportWithKeys({key}, 2000).size();
    const int perByte = (large - small) / 1000;
    const QByteArray report = reportWithKeys({key}, 1000 + (size - small) / perByte);
    EXPECT_EQ(report.size(), size);
    return report;
}
} // namespace EventdTest

#endif // EVENTDPROCESS_H
