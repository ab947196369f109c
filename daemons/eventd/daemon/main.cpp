#include "KEventdService.h"
#include "MonitorLog.h"

#include <QtCore/QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    KEventdService service(&application, QStringLiteral("Eventd"), argc, argv, true, true);
    // The arguments and the ini file are checked before the shell detaches,
    // so a service script that started the daemon sees their failure. Each
    // failure has said why before this last line.
    const bool ran = service.checkArguments() &&
        (service.isRunAsApplication() ? service.runAsApplication() : service.runAsService());
    if (!ran || service.startupFailed()) {
        KLOG(MON_LOG, KDebug::KERROR) << "Failed to start EventdService";
        return 1;
    }
    return 0;
}
