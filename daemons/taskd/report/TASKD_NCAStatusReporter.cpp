/*
 * Answers the node agent's commands on top of NCAIpcServer. doHandleCommand() takes the
 * configuration's mutex and holds it for the whole command, then either reloads the daemon or
 * passes the request to doGetDirecitvesValue(). Directive values come from _scanDir, filled once
 * in the constructor, and not from the JqStoreConfig that a reload refreshes.
 */
#include "TASKD_NCAStatusReporter.h"

#include "JQMutexLocker.h"
#include "JqDb.h"
#include "JqStoreConfig.h"
#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "NCAIpcProtocol.h"


namespace
{
const int kConfigLockMs = 10000;
const int kReloadOk = 13;
} // namespace

TASKD_NCAStatusReporter::TASKD_NCAStatusReporter(KDebug::StreamId stream, const QString& iniPath)
    : NCAIpcServer(stream), _scanDir(KDebug::STDERR)
{
    _scanDir.addFile(iniPath);
    _scanDir.scan();
}

TASKD_NCAStatusReporter::~TASKD_NCAStatusReporter()
{
    // Stopped here, while _scanDir and _serviceReload still exist and virtual calls still reach
    // this class.
    stopServer();
}

NCADaemonStatus TASKD_NCAStatusReporter::getDaemonStatus()
{
    return NCADaemonStatus(0, 0, QString());
}

bool TASKD_NCAStatusReporter::doHandleCommand(KNamedPipe& connection, const KJSONRoot& request)
{
    JqStoreConfig* config = JqStoreConfig::instance();
    if (!config)
        return true;
    // The client request processing holds the same mutex: a reload never runs
    // in the middle of a client request.
    JQMutexLocker lock(&config->mutex(), logStream(), kConfigLockMs);
    // A command that cannot get the mutex in time is dropped without a reply.
    if (!lock.isLocked())
        return true;
    const int type = request.toElement().namedObject(QStringLiteral("type")).toInt();
    if (type == 3) {
        doGetDirecitvesValue(connection, request);
    } else if (type == 2) {
        // The order matters: the job store takes its settings from the reloaded configuration, the
        // service's steps follow, and the reply goes last, so that OK means the reload has run.
        config->reload();
        JqDb::init(config);
        JqDb::reloadConfig(config);
        if (_serviceReload)
            _serviceReload();
        NCAIpcProtocol protocol(logStream());
        protocol.sendResponse(&connection, NCADaemonStatus(kReloadOk, 0, QString()));
        KLOG(logStream(), KDebug::KDBG2) << "Sent OK reply to NCA";
    }
    return true;
}

void TASKD_NCAStatusReporter::doGetDirecitvesValue(KNamedPipe& connection, const KJSONRoot& request)
{
    try {
        NCAIpcProtocol::DirectiveValues_t values;
        for (const QString& name : NCAIpcProtocol::requestedDirectives(request)) {
            QString value;
            // A directive that is not found is still answered, with an empty value. Since only
            // non-empty secrets are masked, an unset password also shows as empty.
            if (!_scanDir.getStringValue(name, value))
                value.clear();
            // The database password never leaves the daemon, as in the
            // client's configuration reply.
            if (JqStoreConfig::isSecretDirective(name) && !value.isEmpty())
                value = QString::fromLatin1(JqStoreConfig::SecretMask);
            values.insert(name, value);
        }
        NCAIpcProtocol protocol(logStream());
        protocol.sendDirectivesValue(&connection, values);
    } catch (const KException& e) {
        KLOG(logStream(), KDebug::KERROR) << "TASKD_NCAStatusReporter::doGetDirecitvesValue()" << e.what() << ". input:"
                                          << request.toElement().format(true);
    }
}
