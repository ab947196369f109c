#ifndef TASKDPROCESS_H
#define TASKDPROCESS_H

// The real taskd program on a fresh installation tree: its ini file, its
// log, its socket, a PHP client as applications use, and the job database.
// Built with KOVO_STORAGE_MARIADB, the job database is a schema of the
// private MariaDB server, laid out as a cluster's installer does.
#include "DaemonBinaries.h"
#include "KovoServerInfo.h"
#include "TestFiles.h"
#include "TestInstallation.h"
#include "TestWait.h"
#ifdef KOVO_STORAGE_MARIADB
#include "TestMariaDb.h"
#include "TestSqlScript.h"

#include <memory>
#endif

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryFile>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <QtCore/QElapsedTimer>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace TaskdTest
{
const int LongWaitMs = 60000;

/// Polls `condition` until it holds or `ms` pass.
inline bool waitUntil(const std::function<bool()>& condition, int ms = LongWaitMs)
{
    return TestWait::waitUntil(condition, ms);
}

/// The address of the Unix socket at the path.
inline sockaddr_un unixAddress(const QString& path)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    std::memcpy(address.sun_path, bytes.constData(), std::min(sizeof(address.sun_path) - 1, size_t(bytes.size())));
    return address;
}

/// A descriptor connected to the Unix socket; -1 when it does not accept.
inline int connectUnix(const QString& path)
{
    const sockaddr_un address = unixAddress(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// A descriptor listening on a Unix socket bound at the path; -1 when it
/// could not be bound.
inline int listenUnix(const QString& path)
{
    const sockaddr_un address = unixAddress(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool writeAll(int fd, const QByteArray& bytes)
{
    return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

/// Reads until `count` bytes came, the peer closed or `ms` passed.
inline QByteArray readBytes(int fd, int count, int ms = LongWaitMs)
{
    QByteArray data;
    QElapsedTimer timer;
    timer.start();
    while (data.size() < count && timer.elapsed() < ms) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, std::min<size_t>(sizeof(buffer), size_t(count - data.size())), 0);
        if (n <= 0)
            break;
        data.append(buffer, int(n));
    }
    return data;
}

/// True once the server has closed the connection.
inline bool closedByServer(int fd, int ms = LongWaitMs)
{
    return waitUntil(
        [fd] {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 0) <= 0)
                return false;
            char byte;
            return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
        },
        ms);
}

/// A port nothing listens on now.
inline quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class TaskdProcess
{
public:
    /// `directives` (short names, without "kovo_jobqueue.") replace or add
    /// lines of the installed taskd.ini.
    explicit TaskdProcess(const QMap<QByteArray, QByteArray>& directives = {})
    {
        EXPECT_TRUE(_install.isValid());
        _prepared = _install.isValid();
        QMap<QByteArray, QByteArray> all{{"daemon.log_verbosity_level", "5"}};
#ifdef KOVO_STORAGE_MARIADB
        EXPECT_TRUE(_mariaDb.isAvailable()) << "the MariaDb fixture did not start";
        if (_mariaDb.isAvailable()) {
            QSqlDatabase db = checkDatabase();
            EXPECT_TRUE(db.open());
            QString error;
            const bool created = TestSqlScript::run(
                db, TestSqlScript::shippedScript(QStringLiteral("jobqueue_mysql_create_database.sql")), &error);
            EXPECT_TRUE(created) << error.toStdString();
            _prepared = _prepared && created;
        } else {
            _prepared = false;
        }
        QSqlDatabase::removeDatabase(QStringLiteral("check"));
        all.insert("database.type", "MYSQL");
        all.insert("database.host_name", _mariaDb.host().toUtf8());
        all.insert("database.port", QByteArray::number(_mariaDb.port()));
        all.insert("database.user", _mariaDb.user().toUtf8());
        all.insert("database.password", _mariaDb.password().toUtf8());
        all.insert("database.name", _mariaDb.database().toUtf8());
        // The insights pass takes a lock named for the whole server, which
        // the insights tests hold for themselves.
        all.insert("pulse.enable", "0");
#endif
        for (auto it = directives.begin(); it != directives.end(); ++it)
            all.insert(it.key(), it.value());
        setDirectives(all);
    }
    ~TaskdProcess()
    {
        for (QProcess* process : _processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(10000);
            }
            delete process;
        }
    }
    TaskdProcess(const TaskdProcess&) = delete;
    TaskdProcess& operator=(const TaskdProcess&) = delete;

    void setDirectives(const QMap<QByteArray, QByteArray>& directives)
    {
        QMap<QByteArray, QByteArray> full;
        for (auto it = directives.begin(); it != directives.end(); ++it)
            full.insert("kovo_jobqueue." + it.key(), it.value());
        TestFiles::setIniDirectives(ini(), full);
    }

    QString path(const QString& relative) const { return _install.path(relative); }
    QString ini() const { return path(QStringLiteral("etc/taskd.ini")); }
    QString socketPath() const { return path(QStringLiteral("tmp/jobqueue.sock")); }
    QString pidFile() const { return path(QStringLiteral("tmp/taskd.pid")); }
    QString log() const { return QString::fromUtf8(_install.readFile(QStringLiteral("var/log/taskd.log"))); }
    bool waitForLog(const QString& text, int count = 1, int ms = LongWaitMs)
    {
        return waitUntil([&] { return log().count(text) >= count; }, ms);
    }

    QProcess* start(const QStringList& arguments) { return startProgram(daemonBinary("taskd"), arguments); }
    /// Started as the user `uid` (its own group only), as root can.
    QProcess* startAs(uid_t uid, const QStringList& arguments)
    {
        return startProgram(QStringLiteral("setpriv"),
                            QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                                        QStringLiteral("--clear-groups"), daemonBinary("taskd")} +
                                arguments);
    }
    QProcess* startProgram(const QString& program, const QStringList& arguments)
    {
        auto* process = new QProcess;
        _processes << process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KOVO_TMPDIR"), path(QStringLiteral("tmp")));
        process->setProcessEnvironment(env);
        process->start(program, arguments);
        process->waitForStarted(LongWaitMs);
        return process;
    }
    /// Started in the foreground, logging to its log file, and accepting.
    /// Null, and nothing started, when the installation or its database
    /// could not be prepared: the caller's test cannot go on.
    QProcess* startReady()
    {
        if (!_prepared) {
            ADD_FAILURE() << "taskd not started: its installation or database could not be prepared";
            return nullptr;
        }
        QProcess* process = start({QStringLiteral("-e"), QStringLiteral("-f"), ini()});
        EXPECT_TRUE(waitForLog(QStringLiteral("Job Queue daemon started at pid"))) << log().toStdString();
        return process;
    }
    static int stop(QProcess* process, int signal)
    {
        ::kill(static_cast<pid_t>(process->processId()), signal);
        process->waitForFinished(LongWaitMs);
        return process->exitCode();
    }

    /// Runs the PHP client on one connection: one reply line per request,
    /// "CLOSED" where the daemon closed the connection.
    QStringList php(const QString& address, const QList<QByteArray>& requests)
    {
        QTemporaryFile file;
        EXPECT_TRUE(file.open());
        for (const QByteArray& request : requests)
            file.write(request + '\n');
        file.flush();
        QProcess client;
        client.start(QStringLiteral("php"),
                     {TestInstallation::sourceDir() + QStringLiteral("/tests/daemons/taskd/client/jq_client.php"), address,
                      file.fileName()});
        EXPECT_TRUE(client.waitForFinished(LongWaitMs));
        EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
        return QString::fromUtf8(client.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QString unixAddress() const { return QStringLiteral("unix://") + socketPath(); }

    /// One request on a fresh connection; the reply body, or "CLOSED".
    QByteArray request(const QByteArray& body)
    {
        const int fd = connectUnix(socketPath());
        writeAll(fd, QByteArray::number(body.size()) + ':' + body);
        const QByteArray reply = readFrame(fd);
        ::close(fd);
        return reply;
    }
    static QByteArray readFrame(int fd)
    {
        QByteArray length;
        for (;;) {
            const QByteArray c = readBytes(fd, 1, LongWaitMs);
            if (c.isEmpty())
                return "CLOSED";
            if (c == ":")
                break;
            length += c;
        }
        return readBytes(fd, length.toInt(), LongWaitMs);
    }

    static constexpr bool onMariaDb()
    {
#ifdef KOVO_STORAGE_MARIADB
        return true;
#else
        return false;
#endif
    }

    /// The test's own connection "check" to the job database.
    QSqlDatabase checkDatabase()
    {
#ifdef KOVO_STORAGE_MARIADB
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("check"));
        db.setHostName(_mariaDb.host());
        db.setPort(_mariaDb.port());
        db.setUserName(_mariaDb.user());
        db.setPassword(_mariaDb.password());
        db.setDatabaseName(_mariaDb.database());
#else
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(KovoServerInfo::sqliteDbFile(path(QStringLiteral("var/db")), QStringLiteral("jobqueue.db")));
#endif
        return db;
    }

    /// The columns of one row of the job database, by name.
    QVariantMap row(const QString& select)
    {
        QVariantMap values;
        {
            QSqlDatabase db = checkDatabase();
            if (db.open()) {
                QSqlQuery query(db);
                if (query.exec(select) && query.next())
                    for (int i = 0; i < query.record().count(); ++i)
                        values.insert(query.record().fieldName(i), query.value(i));
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("check"));
        return values;
    }
    /// Runs a statement; `values` are bound to its "?" in order (texts with
    /// quotes or backslashes read the same on both databases that way).
    void exec(const QString& statement, const QVariantList& values = {})
    {
        {
            QSqlDatabase db = checkDatabase();
            EXPECT_TRUE(db.open());
            QSqlQuery query(db);
            if (values.isEmpty()) {
                EXPECT_TRUE(query.exec(statement)) << statement.toStdString();
            } else {
                EXPECT_TRUE(query.prepare(statement)) << statement.toStdString();
                for (const QVariant& value : values)
                    query.addBindValue(value);
                EXPECT_TRUE(query.exec()) << statement.toStdString();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("check"));
    }
    QVariantMap job(const QByteArray& id)
    {
        return row(QStringLiteral("SELECT * FROM jobqueue_job WHERE id = %1").arg(QString::fromLatin1(id)));
    }
    /// The job's row once it has ended (not pending, running or suspended).
    QVariantMap ended(const QByteArray& id, int ms = LongWaitMs)
    {
        QVariantMap found;
        const bool done = waitUntil(
            [&] {
                found = job(id);
                const int status = found.value(QStringLiteral("status"), -1).toInt();
                return status != 0 && status != 2 && status != 10 && status != -1;
            },
            ms);
        EXPECT_TRUE(done) << "job " << id.constData() << " did not end; status "
                          << found.value(QStringLiteral("status")).toInt();
        return found;
    }

#ifdef KOVO_STORAGE_MARIADB
    TestMariaDb _mariaDb; // before the installation: outlives the daemons' connections
#endif
    TestInstallation _install;
    bool _prepared = false;
    QList<QProcess*> _processes;
};
/// A test with its daemon started before it and stopped with SIGTERM after
/// it; a daemon that cannot be started ends the test at once.
class RunningTaskdTest : public ::testing::Test
{
protected:
    explicit RunningTaskdTest(const QMap<QByteArray, QByteArray>& directives) : daemon(directives) {}
    void SetUp() override
    {
        process = daemon.startReady();
        ASSERT_TRUE(process);
    }
    void TearDown() override
    {
        if (process) {
            EXPECT_EQ(TaskdProcess::stop(process, SIGTERM), 0);
        }
    }

    TaskdProcess daemon;
    QProcess* process = nullptr;
};
} // namespace TaskdTest

#endif // TASKDPROCESS_H
