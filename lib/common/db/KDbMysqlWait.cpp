/*
 * Decides when a daemon's waits on its MySQL server end early because a stop signal has come. The
 * client library's wait hook asks stopEndsWait during a wait, while beforeOpening and
 * openingFailed bracket each opening of a connection. They share one process-wide given-up flag,
 * which is set during a stop and not cleared again. Retry loops read it through givenUp, and
 * pauseBeforeRetry cuts their sleep short when it is set.
 */
#include "KDbMysqlWait.h"

#include "KService.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace
{
std::atomic<KDbMysqlWait::ClientHook> g_clientHook{nullptr};
std::atomic<bool> g_givenUp{false};
// Kept apart from g_givenUp because two threads can both see that flag unset and call giveUp; the
// exchange on this one lets a single thread log.
std::atomic<bool> g_toldGivenUp{false};

bool stopAsked()
{
    // A negative value counts as no stop signal yet.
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
    // Reached when the peer cannot be read or has another address family, so the log line still
    // has a subject.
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
} // namespace

void KDbMysqlWait::setClientHook(ClientHook hook)
{
    g_clientHook = hook;
}

// With no server given up, a wait of 2800 ms returns false without looking at the stop; at 3000 ms
// with a stop asked it gives the server up and returns true. After that even a wait of 0 ms ends.
bool KDbMysqlWait::stopEndsWait(int fd, qint64 waitedMs)
{
    // The stop is looked at only once the server has been waited for a
    // while: an answer that comes at once costs no look.
    if ((!g_givenUp && waitedMs < StopWaitMs) || !stopAsked())
        return false;
    if (!g_givenUp)
        giveUp(QStringLiteral("%1 has not answered for %2 ms").arg(serverOf(fd), QString::number(waitedMs)));
    return true;
}

void KDbMysqlWait::beforeOpening(QSqlDatabase& db)
{
    // Without a service instance the process is no daemon: neither the hook nor the connect
    // options are touched.
    if (!KService::_instance)
        return;
    if (const ClientHook hook = g_clientHook)
        hook();
    if (!stopAsked())
        return;
    // The greeting comes before the connection says a word: its wait is the
    // connect time-out's.
    db.setConnectOptions(connectOptionsForStop(db.connectOptions()));
}

// Keeps a time-out of 1 to 3 seconds and replaces any other. "MYSQL_OPT_CONNECT_TIMEOUT=10;A=1"
// becomes "A=1;MYSQL_OPT_CONNECT_TIMEOUT=3", while a value of 2 stays; 0, negative or non-numeric
// values are dropped and 3 is appended.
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
    // Remembered so that only a stop arriving during the pause cuts it short.
    const bool stopBefore = stopAsked();
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (g_givenUp || (!stopBefore && stopAsked()))
            return;
        const qint64 left = ms - timer.elapsed();
        if (left <= 0)
            return;
        // Sleeps in slices to notice a stop soon: a pause of 500 ms sleeps about 200, 200 and 100.
        QThread::msleep(ulong(qMin<qint64>(left, SliceMs)));
    }
}
