#ifndef APD_NCASTATUSREPORTER_H
#define APD_NCASTATUSREPORTER_H

#include "KDConfig.h"
#include "KScanDir.h"
#include "NCAIpcServer.h"

#include <QtCore/QSemaphore>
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

    /// How the reload command reaches the daemon's loop: `request` raises its
    /// reload flag; the loop releases `began` as it starts the reload and
    /// `normal` as it resumes work, each waited for at most 120 and 240
    /// times a second (the reply comes in any case).
    void setReloadHandshake(const std::function<void()>& request, QSemaphore* began, QSemaphore* normal)
    {
        _requestReload = request;
        _reloadBegan = began;
        _normalOperation = normal;
    }

    QString iniPath() const { return _iniPath; }

private:
    void doRescan();
    void waitForReload();

    KScanDir _iniDirectives;
    QString _iniPath;
    KDDetectAppsObject* _appsDetector;
    KDConfig _config;
    std::function<void()> _requestReload;
    QSemaphore* _reloadBegan = nullptr;
    QSemaphore* _normalOperation = nullptr;
};

#endif // APD_NCASTATUSREPORTER_H
