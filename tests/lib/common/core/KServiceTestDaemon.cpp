// A small daemon on the service shell, run by KServiceTest as a real process.
// Arguments (besides any "-e"): the log file, then optionally "refuse" to make
// serviceInit fail or "qtloop" to wait in Qt's event loop instead of a poll.
#include "KException.h"
#include "KService.h"

#include <KDebug.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>

#include <csignal>

class TestDaemon : public KService
{
public:
    TestDaemon(QCoreApplication* app, int argc, char** argv)
        : KService(app, QStringLiteral("Test Daemon"), argc, argv, true, true)
    {
    }

    bool serviceInit(int argc, char** argv) override
    {
        if (argc >= 2) {
            _logStream = KDebug::registerStream("testd", argv[1]);
            KDebug::setDebugLevel(_logStream, KDebug::KDBG3);
        }
        QStringList args;
        for (int i = 0; i < argc; ++i)
            args << QString::fromLocal8Bit(argv[i]);
        KLOG(_logStream, KDebug::KNOTICE) << "serviceInit" << argc << args.join(QLatin1Char('|'));
        return !(argc >= 3 && qstrcmp(argv[2], "refuse") == 0);
    }

    int serviceMain(int argc, char** argv) override
    {
        KLOG(_logStream, KDebug::KNOTICE) << "serviceMain cwd" << QDir::currentPath();
        if (argc >= 3 && qstrcmp(argv[2], "qtloop") == 0)
            return QCoreApplication::exec();
        for (;;)
            waitForSignals(1000);
    }
};

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    try {
        TestDaemon daemon(&app, argc, argv);
        const bool ok = daemon.isRunAsApplication() ? daemon.runAsApplication() : daemon.runAsService();
        return ok ? 0 : 1;
    } catch (KException& e) {
        KLOG(KDebug::STDERR, KDebug::KERROR) << "Unhandled exception:" << e.what();
        return 2;
    }
}
