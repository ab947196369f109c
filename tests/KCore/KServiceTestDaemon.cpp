// A small daemon on the service shell, run by KServiceTest as a real process.
// Arguments (besides any "-e"): the log file, then optionally "refuse" to make
// serviceInit fail.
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
        KDebug::startLine(_logStream, KDebug::KNOTICE) << "serviceInit" << argc << args.join(QLatin1Char('|'));
        return !(argc >= 3 && qstrcmp(argv[2], "refuse") == 0);
    }

    int serviceMain(int, char**) override
    {
        KDebug::startLine(_logStream, KDebug::KNOTICE) << "serviceMain cwd" << QDir::currentPath();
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
        KDebug::startLine(KDebug::STDERR, KDebug::KERROR) << "Unhandled exception:" << e.what();
        return 2;
    }
}
