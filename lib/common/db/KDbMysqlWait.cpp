#include "KDbMysqlWait.h"

#include "KService.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>

#include <mysql.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

// The client library calls these after each read and write of every
// connection of the process; its plugins register this way, the headers do
// not declare it.
extern "C" int ma_pvio_register_callback(my_bool registerCallback,
                                         void (*callback)(int mode, MYSQL* mysql, const unsigned char* buffer,
                                                          size_t length));

namespace
{
// A wait looks at the stop this often.
const int SliceMs = 200;

std::atomic<bool> g_givenUp{false};
std::atomic<bool> g_toldGivenUp{false};

bool stopAsked()
{
    return KService::msSinceStopSignal() >= 0;
}

/// The server's end of the socket, for the log.
QString serverOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    char host[INET6_ADDRSTRLEN] = {0};
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        if (address.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
            ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
            return QStringLiteral("the MySQL server %1:%2")
                .arg(QLatin1String(host), QString::number(ntohs(in->sin_port)));
        }
        if (address.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
            ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
            return QStringLiteral("the MySQL server [%1]:%2")
                .arg(QLatin1String(host), QString::number(ntohs(in6->sin6_port)));
        }
        if (address.ss_family == AF_UNIX)
            return QStringLiteral("the MySQL server at %1")
                .arg(QFile::decodeName(reinterpret_cast<const sockaddr_un*>(&address)->sun_path));
    }
    return QStringLiteral("the MySQL server");
}

void giveUp(const QString& why)
{
    g_givenUp = true;
    if (!g_toldGivenUp.exchange(true))
        KLOG(KService::serviceLog(), KDebug::KWARNING)
            << QStringLiteral("The daemon is stopping and %1: what waits for it fails, and it is not connected to again")
                   .arg(why);
}

/// The client library's wait for a connection's socket, as it waits itself
/// (a poll up to the connection's time-out), in slices that let a stop end it.
int waitForServer(my_socket fd, my_bool isRead, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const qint64 waited = timer.elapsed();
        // The stop is looked at only once the server has been waited for a
        // while: an answer that comes at once costs no look.
        if ((g_givenUp || waited >= KDbMysqlWait::StopWaitMs) && stopAsked()) {
            if (!g_givenUp)
                giveUp(QStringLiteral("%1 has not answered for %2 ms").arg(serverOf(fd), QString::number(waited)));
            errno = ETIMEDOUT;
            return 0;
        }
        int slice = SliceMs;
        if (timeoutMs > 0) {
            if (waited >= timeoutMs) {
                errno = ETIMEDOUT;
                return 0;
            }
            slice = int(qMin<qint64>(slice, timeoutMs - waited));
        }
        pollfd entry{fd, short(isRead ? POLLIN : POLLOUT), 0};
        const int ready = ::poll(&entry, 1, slice);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return ready;
    }
}

/// After a connection wrote to its server, it waits for the answer: through
/// waitForServer from its first write on.
void afterClientIo(int mode, MYSQL* mysql, const unsigned char*, size_t)
{
    if (mode != 1 || !mysql)
        return;
    int (*current)(my_socket, my_bool, int) = nullptr;
    if (mysql_get_optionv(mysql, MARIADB_OPT_IO_WAIT, &current) == 0 && current == &waitForServer)
        return;
    mysql_optionsv(mysql, MARIADB_OPT_IO_WAIT, reinterpret_cast<void*>(&waitForServer));
}
} // namespace

void KDbMysqlWait::beforeOpening(QSqlDatabase& db)
{
    if (!KService::_instance)
        return;
    // Once, before the process's first MySQL connection: the library's list
    // of callbacks is not to change while connections use it.
    static std::once_flag registered;
    std::call_once(registered, [] { ma_pvio_register_callback(1, &afterClientIo); });
    if (!stopAsked())
        return;
    // The greeting comes before the connection says a word: its wait is the
    // connect time-out's.
    db.setConnectOptions(connectOptionsForStop(db.connectOptions()));
}

QString KDbMysqlWait::connectOptionsForStop(const QString& connectOptions)
{
    // In seconds, as the driver takes it.
    const QString name = QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT");
    const int stopSeconds = StopWaitMs / 1000;
    QStringList options;
    bool bounded = false;
    for (const QString& part : connectOptions.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString option = part.trimmed();
        if (option.isEmpty())
            continue;
        if (option.section(QLatin1Char('='), 0, 0).trimmed() == name) {
            bool isNumber = false;
            const int seconds = option.section(QLatin1Char('='), 1).trimmed().toInt(&isNumber);
            if (!isNumber || seconds <= 0 || seconds > stopSeconds)
                continue;
            bounded = true;
        }
        options << option;
    }
    if (!bounded)
        options << QStringLiteral("%1=%2").arg(name, QString::number(stopSeconds));
    return options.join(QLatin1Char(';'));
}

void KDbMysqlWait::openingFailed()
{
    if (stopAsked() && !g_givenUp)
        giveUp(QStringLiteral("its MySQL server cannot be reached"));
}

bool KDbMysqlWait::givenUp()
{
    return g_givenUp;
}

void KDbMysqlWait::pauseBeforeRetry(int ms)
{
    if (!KService::_instance) {
        if (ms > 0)
            QThread::msleep(ulong(ms));
        return;
    }
    const bool stopBefore = stopAsked();
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (g_givenUp || (!stopBefore && stopAsked()))
            return;
        const qint64 left = ms - timer.elapsed();
        if (left <= 0)
            return;
        QThread::msleep(ulong(qMin<qint64>(left, SliceMs)));
    }
}
