#include "APD_NCAStatusReporter.h"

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
