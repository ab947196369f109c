#include "KClusterDaemon.h"
#include "KDCommon.h"
#include "KDDeploymentManager.h"
#include "KException.h"

#include <QtCore/QCoreApplication>

int main(int argc, char** argv)
{
    KClusterDaemon* daemon = new KClusterDaemon(nullptr, argc, argv);
    // Qt sees the arguments without "-e".
    QCoreApplication* application = new QCoreApplication(daemon->filteredArgc(), daemon->filteredArgv());
    QCoreApplication::setApplicationVersion(QStringLiteral(KOVO_VERSION));
    daemon->setApplication(application);

    // Command-line mode is known before anything reads it.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--cli") == 0) {
            KDDeploymentManager::instance()->cliMode = true;
            break;
        }
    }

    int code = 1;
    try {
        // Checked before the shell detaches, so that whoever started the
        // daemon sees in its exit code a start that cannot succeed.
        if (daemon->checkCommandLine()) {
            const bool ran = daemon->isRunAsApplication() ? daemon->runAsApplication() : daemon->runAsService();
            code = ran && !daemon->startupFailed() ? 0 : 1;
        }
    } catch (const KException& e) {
        KLOG(KD_LOG, KDebug::KERROR) << "Unhandled exception:" << e.what();
        code = 2;
    }
    delete application;
    delete daemon;
    return code;
}
