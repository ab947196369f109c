#include "KDbMysqlClientWait.h"

#include "KDbMysqlWait.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QtGlobal>

#include <mysql.h>

#include <cerrno>
#include <mutex>
#include <poll.h>

// The client library calls these after each read and write of every
// connection of the process; its plugins register this way, the headers do
// not declare it.
extern "C" int ma_pvio_register_callback(my_bool registerCallback,
                                         void (*callback)(int mode, MYSQL* mysql, const unsigned char* buffer,
                                                          size_t length));

namespace
{
/// The client library's wait for a connection's socket, as it waits itself
/// (a poll up to the connection's time-out), in slices that let a stop end it.
int waitForServer(my_socket fd, my_bool isRead, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const qint64 waited = timer.elapsed();
        if (KDbMysqlWait::stopEndsWait(fd, waited)) {
            errno = ETIMEDOUT;
            return 0;
        }
        int slice = KDbMysqlWait::SliceMs;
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

void registerOnce()
{
    // Once, before the process's first MySQL connection: the library's list
    // of callbacks is not to change while connections use it.
    static std::once_flag registered;
    std::call_once(registered, [] { ma_pvio_register_callback(1, &afterClientIo); });
}
} // namespace

void KDbMysqlClientWait::install()
{
    KDbMysqlWait::setClientHook(&registerOnce);
}
