#ifndef EVENTDSTATUSREPORTER_H
#define EVENTDSTATUSREPORTER_H

#include "KScanDir.h"
#include "NCAIpcServer.h"

/// The event daemon's end of its channel to the node agent ("nca_eventd"):
/// a fixed status, and the values of directives of the daemon's ini file as
/// read at start.
class EventdStatusReporter : public NCAIpcServer
{
public:
    EventdStatusReporter(KDebug::StreamId stream, const QString& configPath);
    ~EventdStatusReporter() override;

    NCADaemonStatus getDaemonStatus() override;
    /// Type 3: the values of the "directives" named; other types: nothing.
    bool doHandleCommand(KNamedPipe& connection, const KJSONRoot& request) override;
    /// The raw value in the ini file; empty when the file has no such directive.
    QString getDirectiveValue(const QString& name);

private:
    QString _configPath;
    KScanDir _scanDir;
};

#endif // EVENTDSTATUSREPORTER_H
