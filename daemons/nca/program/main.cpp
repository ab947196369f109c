#include "KException.h"
#include "NCA.h"
#include "NCALog.h"

#include <QtCore/QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);

    // The ini path is the first argument that is not a switch; without it
    // there is nothing to start.
    const char* ini = nullptr;
    for (int i = 1; i < argc && !ini; ++i) {
        if (argv[i][0] != '-')
            ini = argv[i];
    }
    if (!ini) {
        std::fprintf(stderr, "Usage: %s <path to nca.ini> [-e] [--upgrade]\n", argv[0]);
        return 1;
    }

    QCoreApplication application(argc, argv);
    // Checked before the shell detaches, so that whoever started the daemon
    // sees in its exit code a start that cannot succeed.
    const QString iniProblem = NCA::iniFileProblem(QString::fromLocal8Bit(ini));
    if (!iniProblem.isEmpty()) {
        KLOG(NCA_LOG, KDebug::KERROR) << "Error occured while loading configuration:" << iniProblem;
        KLOG(NCA_LOG, KDebug::KERROR) << "The configuration could not be loaded; going down";
        return 1;
    }
    int code = 1;
    {
        NCA daemon(&application, argc, argv);
        try {
            const bool ran = daemon.isRunAsApplication() ? daemon.runAsApplication() : daemon.runAsService();
            code = ran ? daemon.exitCode() : 1;
        } catch (const KException& e) {
            KLOG(NCA_LOG, KDebug::KERROR) << "Unhandled exception:" << e.what();
            code = 2;
        }
    }
    return code;
}
