#include "APD_NCAStatusReporter.h"

#include "KDDetectAppsObject.h"
#include "KDb.h"
#include "KDeplDbInitData.h"
#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "NCAIpcProtocol.h"

#include <memory>

APD_NCAStatusReporter::APD_NCAStatusReporter(KDebug::StreamId stream, const QString& iniPath,
                                             KDDetectAppsObject* appsDetector, const KDConfig& config)
    : NCAIpcServer(stream), _iniDirectives(KDebug::STDERR), _iniPath(iniPath), _appsDetector(appsDetector),
      _config(config)
{
    _iniDirectives.addFile(iniPath);
    _iniDirectives.scan();
}

APD_NCAStatusReporter::~APD_NCAStatusReporter()
{
    // The server thread must not call into a half-destroyed endpoint.
    stopServer();
}

NCADaemonStatus APD_NCAStatusReporter::getDaemonStatus()
{
    return NCADaemonStatus(NCADaemonStatus::STATUS_OK, 0, QString());
}

bool APD_NCAStatusReporter::doHandleCommand(KNamedPipe& connection, const KJSONRoot& request)
{
    const int type = request.toElement().namedObject(QStringLiteral("type")).toInt();
    NCAIpcProtocol protocol(logStream());
    switch (type) {
    case 2:
        KLOG(logStream(), KDebug::KDBG1) << "Received command to reload configuration (NCA)";
        waitForReload();
        protocol.sendResponse(&connection, NCADaemonStatus(NCADaemonStatus::STATUS_RELOADING, 0, QString()));
        KLOG(logStream(), KDebug::KDBG1) << "Sent STATUS_RELOADING reply to NCA";
        break;
    case 3:
        doGetDirecitvesValue(connection, request);
        break;
    case 4:
    case 9:
    case 10:
        doRescan();
        protocol.sendResponse(&connection, NCADaemonStatus(NCADaemonStatus::STATUS_OK, 0, QString()));
        KLOG(logStream(), KDebug::KDBG1) << "Sent OK reply to NCA";
        break;
    default:
        // Commands of the other daemons, and unknown ones: no answer.
        break;
    }
    return true;
}

void APD_NCAStatusReporter::doGetDirecitvesValue(KNamedPipe& connection, const KJSONRoot& request)
{
    try {
        NCAIpcProtocol::DirectiveValues_t values;
        for (const QString& name : NCAIpcProtocol::requestedDirectives(request)) {
            QString value;
            if (!_iniDirectives.getStringValue(name, value))
                value.clear();
            values.insert(name, value);
        }
        NCAIpcProtocol(logStream()).sendDirectivesValue(&connection, values);
    } catch (const KException& e) {
        QString input;
        try {
            input = request.toElement().format(true);
        } catch (const KException&) {
        }
        KLOG(logStream(), KDebug::KERROR) << "APD_NCAStatusReporter::doGetDirecitvesValue()" << e.what() << ". input:"
                                          << input;
    }
}

void APD_NCAStatusReporter::waitForReload()
{
    if (!_requestReload)
        return;
    _requestReload();
    // Each try waits up to a second for the permit, where a poll and a
    // sleep would: the reply comes as soon as the loop has moved on.
    for (int i = 0; i < 120 && _reloadBegan; ++i) {
        KLOG(logStream(), KDebug::KDBG2) << "Waiting for reload to complete...";
        if (_reloadBegan->tryAcquire(1, 1000))
            break;
    }
    for (int i = 0; i < 240 && _normalOperation; ++i) {
        KLOG(logStream(), KDebug::KDBG1) << "Waiting for apd to return to normal operation...";
        if (_normalOperation->tryAcquire(1, 1000))
            break;
    }
}

void APD_NCAStatusReporter::doRescan()
{
    if (!_appsDetector)
        return;
    // A pool of this command's own: pools belong to the thread that made them.
    KDeplDbInitData settings(&_config);
    std::unique_ptr<KDb> pool(new KDb(&settings));
    if (!pool->isInitialized())
        throw KException(QStringLiteral("Could not get connection to the database"));
    KDbConnectionPtr connection = pool->getTemporaryConnection();
    if (!connection)
        throw KException(QStringLiteral("Could not get connection to the database"));
    _appsDetector->rescan(connection);
}
