#include "KEventdService.h"
#include "MonitorLog.h"

#include <QtCore/QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    KEventdService service(&application, QStringLiteral("Eventd"), argc, argv, true, true);
    const bool ran = service.isRunAsApplication() ? service.runAsApplication() : service.runAsService();
    if (!ran) {
        KLOG(MON_LOG, KDebug::KERROR) << "Failed to start EventdService";
        return 1;
    }
    return 0;
}
