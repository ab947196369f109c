#ifndef TASKD_NCASTATUSREPORTER_H
#define TASKD_NCASTATUSREPORTER_H

#include "KScanDir.h"
#include "NCAIpcServer.h"

#include <QtCore/QString>

#include <functional>

/// The job daemon's end of its channel to the node agent ("nca_taskd"): a
/// fixed status, the reload command and the values of directives of the
/// daemon's ini file as read at start.
class TASKD_NCAStatusReporter : public NCAIpcServer
{
public:
    TASKD_NCAStatusReporter(KDebug::StreamId stream, const QString& iniPath);
    ~TASKD_NCAStatusReporter() override;

    NCADaemonStatus getDaemonStatus() override;
    /// Type 2: reload and answer 13; type 3: directive values; other types:
    /// nothing. Always true.
    bool doHandleCommand(KNamedPipe& connection, const KJSONRoot& request) override;
    virtual void doGetDirecitvesValue(KNamedPipe& connection, const KJSONRoot& request);

    /// The reload steps the service owns (the scheduler's and the client
    /// socket's), run after the configuration and the job store reloaded.
    void setServiceReload(const std::function<void()>& reload) { _serviceReload = reload; }

private:
    KScanDir _scanDir;
    std::function<void()> _serviceReload;
};

#endif // TASKD_NCASTATUSREPORTER_H
