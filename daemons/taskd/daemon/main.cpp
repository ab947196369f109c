#include "JqCliProcess.h"
#include "JqDb.h"
#include "JqLog.h"
#include "JqService.h"
#include "KException.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QScopeGuard>

#include <cstring>

int main(int argc, char** argv)
{
    // A command-line job's process on its way to the job's program.
    if (argc > 1 && std::strcmp(argv[1], JqCliProcess::JobProcessSwitch) == 0)
        JqCliProcess::runJobProcess(argc, argv);
    QCoreApplication application(argc, argv);
    int code = 1;
    {
        JqService service(&application, argc, argv);
        // The command line and the ini file are checked before the shell
        // detaches, so whoever started the daemon sees in its exit code a
        // start that cannot succeed.
        QString iniPath;
        bool toStderr = false;
        if (!JqService::parseArguments(argc, argv, iniPath, toStderr))
            return 1;
        const QString problem = JqService::iniFileProblem(iniPath);
        if (!problem.isEmpty()) {
            KLOG(JQ, KDebug::KERROR) << "Error reading configuration:" << problem;
            return 1;
        }
        // However the run ends here (a start that failed after its threads
        // began among them), those threads end before the job database's
        // connection and Qt's SQL layer go from under them.
        const auto closeDown = qScopeGuard([&service] {
            service.stopThreads();
            JqDb::close();
        });
        try {
            const bool ran = service.isRunAsApplication() ? service.runAsApplication() : service.runAsService();
            code = ran ? 0 : 1;
        } catch (const KException& e) {
            KLOG(JQ, KDebug::KERROR) << "Unhandled exception:" << e.what();
            code = 2;
        }
    }
    return code;
}
