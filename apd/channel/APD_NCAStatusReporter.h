#ifndef APD_NCASTATUSREPORTER_H
#define APD_NCASTATUSREPORTER_H

#include "KDConfig.h"
#include "KScanDir.h"
#include "NCAIpcServer.h"

#include <QtCore/QString>

#include <functional>

class KDDetectAppsObject;

/// The deployment daemon's end of its channel to the node agent ("nca_apd"):
/// status (type 0), reload (2, answered 13 once the daemon's loop has taken
/// it), directive values of apd.ini (3) and the rescans of the document roots
/// after a virtual host was added, changed or lost (4, 9, 10, answered 0).
/// Other types get no answer.
class APD_NCAStatusReporter : public NCAIpcServer
{
public:
    /// `config` is the daemon's configuration as it was at start-up and the
    /// ini file is read once, now: later reloads change neither. The detector
    /// is not owned and may be null (no rescans then, but still a reply).
    APD_NCAStatusReporter(KDebug::StreamId stream, const QString& iniPath, KDDetectAppsObject* appsDetector,
                          const KDConfig& config);
    ~APD_NCAStatusReporter() override;

    /// Running: status 0, custom status 0 and no text.
    NCADaemonStatus getDaemonStatus() override;
    bool doHandleCommand(KNamedPipe& connection, const KJSONRoot& request) override;
    /// Type 3: the values, in name order, of the directives the request's
    /// "directives" names; empty for one the file does not set.
    virtual void doGetDirecitvesValue(KNamedPipe& connection, const KJSONRoot& request);

    /// Asks the daemon for a reload and waits until its loop has taken it.
    void setReloadHook(const std::function<void()>& hook) { _reloadHook = hook; }

    QString iniPath() const { return _iniPath; }

private:
    void doRescan();

    KScanDir _iniDirectives;
    QString _iniPath;
    KDDetectAppsObject* _appsDetector;
    KDConfig _config;
    std::function<void()> _reloadHook;
};

#endif // APD_NCASTATUSREPORTER_H
