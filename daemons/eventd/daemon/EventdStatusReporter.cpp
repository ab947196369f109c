/*
 * Answers the node agent from a single scan of the daemon's ini file, made in the constructor. A
 * command enters at doHandleCommand(), which looks up the directives asked for through
 * getDirectiveValue() and sends their values in one message. Later edits of the file do not show
 * in this object.
 */
#include "EventdStatusReporter.h"

#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "NCAIpcProtocol.h"

EventdStatusReporter::EventdStatusReporter(KDebug::StreamId stream, const QString& configPath)
    : NCAIpcServer(stream), _configPath(configPath), _scanDir(KDebug::STDERR)
{
    _scanDir.addFile(configPath);
    _scanDir.scan();
}

EventdStatusReporter::~EventdStatusReporter()
{
    // Stopped here, while _scanDir still exists and virtual calls still reach this class; in the
    // base destructor neither holds.
    stopServer();
}

NCADaemonStatus EventdStatusReporter::getDaemonStatus()
{
    return NCADaemonStatus(NCADaemonStatus::STATUS_OK, 0, QString());
}

QString EventdStatusReporter::getDirectiveValue(const QString& name)
{
    QString value;
    if (!_scanDir.getStringValue(name, value))
        return QString();
    return value;
}

bool EventdStatusReporter::doHandleCommand(KNamedPipe& connection, const KJSONRoot& request)
{
    try {
        NCAIpcProtocol protocol(logStream());
        const KJSONElement root = request.toElement();
        // Another type is no failure, so it returns true; false is kept for a KException.
        if (root.namedObject(QStringLiteral("type")).toInt() != 3)
            return true;
        NCAIpcProtocol::DirectiveValues_t values;
        for (const QString& name : NCAIpcProtocol::requestedDirectives(request))
            values.insert(name, getDirectiveValue(name));
        protocol.sendDirectivesValue(&connection, values);
        return true;
    } catch (const KException& e) {
        KLOG(logStream(), KDebug::KERROR) << "EventdStatusReporter::doHandleCommand()" << e.what() << ". input:"
                                          << request.toElement().format(false);
        return false;
    }
}
