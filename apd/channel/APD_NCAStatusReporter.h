#ifndef APD_NCASTATUSREPORTER_H
#define APD_NCASTATUSREPORTER_H

#include "KDConfig.h"
#include "NCAIpcServer.h"

#include <QtCore/QString>

/// The deployment daemon's end of its channel to the node agent ("nca_apd"):
/// it answers the status command. The agent's other commands (reload,
/// directive values, rescans) are not answered yet.
class APD_NCAStatusReporter : public NCAIpcServer
{
public:
    /// `config` is the daemon's configuration as it was at start-up; the
    /// endpoint keeps that copy.
    APD_NCAStatusReporter(KDebug::StreamId stream, const QString& iniPath, const KDConfig& config);
    ~APD_NCAStatusReporter() override;

    /// Running: status 0, custom status 0 and no text.
    NCADaemonStatus getDaemonStatus() override;

    QString iniPath() const { return _iniPath; }

private:
    QString _iniPath;
    KDConfig _config;
};

#endif // APD_NCASTATUSREPORTER_H
