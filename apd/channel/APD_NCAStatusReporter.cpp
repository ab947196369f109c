#include "APD_NCAStatusReporter.h"

#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "NCAIpcProtocol.h"

APD_NCAStatusReporter::APD_NCAStatusReporter(KDebug::StreamId stream, const QString& iniPath, const KDConfig& config)
    : NCAIpcServer(stream), _iniPath(iniPath), _config(config)
{
}

APD_NCAStatusReporter::~APD_NCAStatusReporter()
{
    // The server thread must not call into a half-destroyed endpoint.
    stopServer();
}

NCADaemonStatus APD_NCAStatusReporter::getDaemonStatus()
{
    return NCADaemonStatus(0, 0, QString());
}

bool APD_NCAStatusReporter::doHandleCommand(KNamedPipe& connection, const KJSONRoot& request)
{
    const int type = request.toElement().namedObject(QStringLiteral("type")).toInt();
    if (type != 2)
        return true;
    KLOG(logStream(), KDebug::KDBG1) << "Reload requested by NCA";
    if (_reloadHook)
        _reloadHook();
    NCAIpcProtocol protocol(logStream());
    protocol.sendResponse(&connection, NCADaemonStatus(NCADaemonStatus::STATUS_RELOADING, 0, QString()));
    KLOG(logStream(), KDebug::KDBG2) << "Sent OK reply to NCA";
    return true;
}
