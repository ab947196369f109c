#ifndef APD_NCASTATUSREPORTER_H
#define APD_NCASTATUSREPORTER_H

#include "KDConfig.h"
#include "NCAIpcServer.h"

#include <QtCore/QString>

#include <functional>

/// The deployment daemon's end of its channel to the node agent ("nca_apd"):
/// it answers the status command and the reload command (code 13 once the
/// daemon's loop has taken the reload). The agent's other commands
/// (directive values, rescans) are not answered yet.
class APD_NCAStatusReporter : public NCAIpcServer
{
public:
    /// `config` is the daemon's configuration as it was at start-up; the
    /// endpoint keeps that copy.
    APD_NCAStatusReporter(KDebug::StreamId stream, const QString& iniPath, const KDConfig& config);
    ~APD_NCAStatusReporter() override;

    /// Running: status 0, custom status 0 and no text.
    NCADaemonStatus getDaemonStatus() override;

    /// Type 2: runs the reload hook, then answers 13. Other types: nothing.
    bool doHandleCommand(KNamedPipe& connection, const KJSONRoot& request) override;
    /// Asks the daemon for a reload and waits until its loop has taken it.
    void setReloadHook(const std::function<void()>& hook) { _reloadHook = hook; }

    QString iniPath() const { return _iniPath; }

private:
    QString _iniPath;
    KDConfig _config;
    std::function<void()> _reloadHook;
};

#endif // APD_NCASTATUSREPORTER_H
