// The suite's restart agent, which lies outside this system, as far as the
// node agent needs it: it waits on the System V semaphore "RestartAgentSem"
// of the node's temporary directory (KOVO_TMPDIR) and restarts the node's
// web server for every unit posted, by running the given control program
// with "-k graceful". Prints "ready" once it waits and "restarted <n>"
// after each restart; it ends, removing the semaphore, when its standard
// input closes, so that a test that dies leaves nothing waiting.
#include "KSemaphore.h"

#include <QtCore/QProcess>
#include <QtCore/QString>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <web server control program>\n", argv[0]);
        return 2;
    }
    const QString control = QString::fromLocal8Bit(argv[1]);
    static KSemaphore semaphore(0, QStringLiteral("RestartAgentSem"), KDebug::STDERR);
    if (!semaphore.isOk()) {
        std::fprintf(stderr, "cannot make the restart semaphore: %s\n", qPrintable(semaphore.semaphoreError()));
        return 1;
    }
    std::thread([] {
        char buffer[64];
        while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
        }
        semaphore.remove();
        std::_Exit(0);
    }).detach();
    std::printf("ready\n");
    std::fflush(stdout);
    for (int restarts = 1; semaphore.acquire(1); ++restarts) {
        const int code = QProcess::execute(control, {QStringLiteral("-k"), QStringLiteral("graceful")});
        std::printf("restarted %d (%d)\n", restarts, code);
        std::fflush(stdout);
    }
    return 1;
}
