#ifndef KDDETECTAPPSOBJECT_H
#define KDDETECTAPPSOBJECT_H

#include "KDConfig.h"
#include "KDDepFakeApp.h"
#include "KDbConnectionPtr.h"

#include <QtCore/QFileSystemWatcher>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>

#include <mutex>

class KDeplAppStatus;
class NCAVhost;

/// Finds PHP applications in the document roots of the web server's virtual
/// hosts that no deployment manages, and records each as a suggested
/// application (status INTEGRATION_CANDIDATE on this node); withdraws
/// suggestions whose directories have gone. It watches the document roots,
/// so a directory made or removed between two full rescans is noticed when
/// the owning thread (the main loop) processes its events.
///
/// Full rescans come from the main loop and from the channel thread, and the
/// watcher's rescans from the main loop: `rescan` and `updateDirectory` take
/// one lock, so only one of them runs at a time.
class KDDetectAppsObject : public QObject
{
public:
    KDDetectAppsObject();
    ~KDDetectAppsObject() override;

    /// Keeps a copy of the configuration; once, before the first scan.
    void doInitialize(const KDConfig& config);

    /// A full rescan under the lock: scanVhostRootDirectory, then
    /// doWritePresentAppsToDb, on the caller's connection. Only a failure to
    /// load this node's status rows reaches the caller (as KException).
    void rescan(KDbConnectionPtr connection);

    /// Rebuilds the list of watched vhosts (those whose document root belongs
    /// to no deployed application) and watches their roots.
    void scanVhostRootDirectory(KDbConnectionPtr connection);
    /// Records the candidates of every watched vhost. After a scan that could
    /// not load the vhosts it writes nothing: an unreadable node database
    /// must not withdraw every suggestion.
    void doWritePresentAppsToDb(KDbConnectionPtr connection);
    /// Withdraws suggestions that `candidates` no longer holds (only those
    /// whose directory lies within `scope` when one is given) and records the
    /// new ones. Never throws.
    void doWriteAppsToDB(KDbConnectionPtr connection, QList<KDDepFakeApp>& candidates,
                         const QString& scope = QString());
    /// The document root itself and its direct, not hidden subdirectories.
    static QList<KDDepFakeApp> doGetAppsCandidatesFromVhost(QSharedPointer<NCAVhost> vhost);
    static KDDepFakeApp createSuggestedApp(QSharedPointer<NCAVhost> vhost, const QString& urlPath,
                                           const QString& name, const QString& path);
    /// Whether the vhost's document root, or what it links to, lies in the
    /// install path of an application deployed here (suggestions and rows
    /// without an install path claim nothing).
    static bool isDocRootOfDeployedApp(const NCAVhost& vhost, const QList<KDeplAppStatus>& statuses);
    /// Watches the directory (native separators) unless it is watched already.
    /// From a thread other than the owner's, the watch is added when the
    /// owner next processes its events.
    void addWatchedDirectory(const QString& path);

    /// The watcher saw the entries of a watched document root change:
    /// rescans that root on a connection of its own.
    void updateDirectory(const QString& path);

    const QList<QSharedPointer<NCAVhost>>& watchedVhosts() const { return _vhosts; }
    QStringList watchedDirectories() const { return _watcher.directories(); }

private:
    void addWatch(const QString& nativePath);

    QFileSystemWatcher _watcher;
    KDConfig _config;
    QList<QSharedPointer<NCAVhost>> _vhosts;
    bool _vhostsLoaded = false;
    std::recursive_mutex _lock;
};

#endif // KDDETECTAPPSOBJECT_H
