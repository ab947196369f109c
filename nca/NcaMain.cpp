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
    bool hasIni = false;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-')
            hasIni = true;
    }
    if (!hasIni) {
        std::fprintf(stderr, "Usage: %s <path to nca.ini> [-e] [--upgrade]\n", argv[0]);
        return 1;
    }

    QCoreApplication application(argc, argv);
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
