#include "KCheckAppsStatus.h"
#include "KException.h"
#include "NCA.h"
#include "NCADeploymentHandler.h"
#include "NCAEventDispatcher.h"
#include "NCALog.h"
#include "NCAPHPHandler.h"
#include "NCASchedulerChecks.h"
#include "NCAVhostTaskHandler.h"
#include "NCAVhostsHandler.h"
#include "NCAVhostsPopulation.h"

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
    NCASchedulerChecks::install();
    NCA::_outerHandlers = [] {
        std::vector<std::unique_ptr<KEventHandler>> handlers;
        handlers.emplace_back(new NCADeploymentHandler(NCAEventDispatcher::get()));
        handlers.emplace_back(new NCAVhostsHandler(NCAEventDispatcher::get()));
        handlers.emplace_back(new NCAPHPHandler(NCAEventDispatcher::get()));
        return handlers;
    };
    // The virtual-host tasks need the vhost records, which the core cannot link.
    NCAVhostTaskHandler::installAll();
    NCA::_populateVhosts = &NCAVhostsPopulation::populate;
    NCA::_fixAppsVhostsAttachements = &fixAppsVhostsAttachements;
    KCheckAppsStatus::install();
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
