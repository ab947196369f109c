#include "KDDeploymentManager.h"

#include "KDCommon.h"
#include "KDConfig.h"
#include "KDDeploymentManagerParts.h"
#include "KException.h"
#include "KGlobals.h"

// --- Sibling services ----------------------------------------------------------------------

void KDDeploymentManager::startService(KOVO_SERVICE_TYPE type)
{
    const QString script = serviceScripts[type];
    doEnableService(script);
    doStartService(script);
}

void KDDeploymentManager::stopService(KOVO_SERVICE_TYPE type)
{
    const QString script = serviceScripts[type];
    doStopService(script);
    doDisableService(script);
}

void KDDeploymentManager::doStartService(const QString& script)
{
    runServiceScript(script, "start", "KDDeploymentManager::doStartService cannot start");
}

void KDDeploymentManager::doStopService(const QString& script)
{
    runServiceScript(script, "stop", "KDDeploymentManager::doStopService cannot restart");
}

void KDDeploymentManager::doEnableService(const QString&) {}

void KDDeploymentManager::doDisableService(const QString&) {}

void KDDeploymentManager::runServiceScript(const QString& script, const char* command, const char* failure)
{
    const QString installDir = _config ? _config->getInstallDir() : serverInfo.getRoot();
    const QString path = installDir + QStringLiteral("/bin/") + script;
    QByteArray output;
    QByteArray errors;
    try {
        if (KGlobals::execute(path, {QLatin1String(command)}, output, errors, KD_LOG, kddm::kServiceScriptSeconds) == 0)
            return;
    } catch (const KException& e) {
        // Not started, timed out or crashed: the reason is the error text.
        if (errors.isEmpty())
            errors = QByteArray(e.what());
    }
    KLOG(KD_LOG, KDebug::KERROR) << failure << script << "." << QString::fromLocal8Bit(errors).trimmed();
}
