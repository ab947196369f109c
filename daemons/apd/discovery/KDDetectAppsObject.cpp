/*
 * Keeps this node's suggested applications in step with the directories under the web server's
 * document roots. A full rescan loads the vhosts, drops those that a deployed application already
 * serves, watches the remaining roots and writes their candidates; a change seen by the watcher
 * repeats the search and the write for one root on a connection of its own. The vhost list left by
 * the scan is the shared state: the write step and the watcher's slot both work from it, so a scan
 * has to come first. One recursive lock guards it, because the rescan holds the lock while it
 * calls steps that take it again.
 */
#include "KDDetectAppsObject.h"

#include "KDAppIntegrator.h"
#include "KDCommon.h"
#include "KDb.h"
#include "KDbConnection.h"
#include "KDeplAppStatus.h"
#include "KDeplDbInitData.h"
#include "KException.h"
#include "NCATransactionRetry.h"
#include "vhosts/NCAVhost.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QThread>

#include <atomic>
#include <memory>

namespace
{
/// The first driver failure of the process is expected (no nca.db yet) and
/// logged quietly; later ones are errors.
std::atomic<bool> reportedDriverError(false);

const int CommitAttempts = 10;

// One spelling for paths that are compared as text: the scope, the install paths of rows and the
// candidates' paths pass through here, so a relative path in a row still matches.
QString absoluteNative(const QString& path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

// False for an empty path, a plain file and a path that is gone; a link to a directory counts as
// one, since QFileInfo follows links.
bool isDirectory(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

void logCommitError(const KException& e)
{
    KLOG(KD_LOG, KDebug::KERROR) << "Commit error:" << e.what();
}
} // namespace

KDDetectAppsObject::KDDetectAppsObject() : _config(QString())
{
    // With `this` as context object the slot runs in this object's thread and the connection ends
    // with the object.
    QObject::connect(&_watcher, &QFileSystemWatcher::directoryChanged, this,
                     [this](const QString& path) { updateDirectory(path); });
}

KDDetectAppsObject::~KDDetectAppsObject() = default;

void KDDetectAppsObject::doInitialize(const KDConfig& config)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    _config = config;
}

void KDDetectAppsObject::rescan(KDbConnectionPtr connection)
{
    // Held over both steps, so a watcher's rescan cannot slip in between the new vhost list and
    // the writing of its candidates.
    std::lock_guard<std::recursive_mutex> guard(_lock);
    scanVhostRootDirectory(connection);
    doWritePresentAppsToDb(connection);
}

void KDDetectAppsObject::scanVhostRootDirectory(KDbConnectionPtr connection)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    // An empty list with the flag false means that loading failed; an empty list with the flag
    // true means that no vhost is free, and then the old suggestions are withdrawn.
    _vhosts.clear();
    _vhostsLoaded = false;
    NCAVhost::List vhosts;
    try {
        // On a single server the vhosts live in nca.db; the handle's QtSql
        // name is unique per thread, so a rescan on the channel thread never
        // replaces the main loop's connection.
        KDbConnectionPtr ncaConnection =
            getNCADbConnection(connection, _config.getInstallDir(), QStringLiteral("scanVhostRootDirectory"));
        if (!ncaConnection)
            throw KException(QStringLiteral("No connection to the node database"));
        vhosts = NCAVhost::loadAll(ncaConnection, KD_LOG);
    } catch (const KException& e) {
        const QString message = QString::fromUtf8(e.what());
        // The exchange from false to true succeeds once per process. The message is tested first,
        // so a failure of another kind does not use up the one quiet report.
        bool expected = false;
        if (message.contains(QLatin1String("Driver"), Qt::CaseInsensitive)
            && reportedDriverError.compare_exchange_strong(expected, true))
            KLOG(KD_LOG, KDebug::KDBG1) << "KDDetectAppsObject::scanVhostRootDirectory:" << message;
        else
            KLOG(KD_LOG, KDebug::KERROR) << "KDDetectAppsObject::scanVhostRootDirectory:" << message;
        return;
    }
    KLOG(KD_LOG, KDebug::KDBG2) << "Found" << int(vhosts.size()) << "vhosts";
    _vhostsLoaded = true;

    const QList<KDeplAppStatus> statuses = KDeplAppStatus::getAllByNodeId(connection, _config.getNodeId());
    for (const QSharedPointer<NCAVhost>& vhost : vhosts) {
        // A root watched since an earlier scan stays watched; updateDirectory then finds no vhost
        // for it and returns.
        if (isDocRootOfDeployedApp(*vhost, statuses))
            continue;
        addWatchedDirectory(vhost->DOCUMENT_ROOT);
        _vhosts.append(vhost);
    }
}

bool KDDetectAppsObject::isDocRootOfDeployedApp(const NCAVhost& vhost, const QList<KDeplAppStatus>& statuses)
{
    // absoluteFilePath keeps a trailing slash, and with one the path names the directory behind a
    // link, so symLinkTarget would find no link. The size check keeps "/" itself whole.
    QString docRoot = QFileInfo(vhost.DOCUMENT_ROOT).absoluteFilePath();
    if (docRoot.endsWith(QLatin1Char('/')) && docRoot.size() > 1)
        docRoot.chop(1);
    KLOG(KD_LOG, KDebug::KDBG2) << "Found vhost" << vhost.toString(true) << "with a root directory: " << docRoot;
    const QString link = QFileInfo(docRoot).symLinkTarget();
    if (!link.isEmpty())
        KLOG(KD_LOG, KDebug::KDBG2) << "Vhost docroot is symlink to" << link;

    for (const KDeplAppStatus& status : statuses) {
        // A row without an install path claims nothing (its absolute form
        // would be the working directory).
        if (status.status == KDeplAppStatus::INTEGRATION_CANDIDATE || status.install_path.isEmpty())
            continue;
        const QString appPath = QFileInfo(status.install_path).absoluteFilePath();
        KLOG(KD_LOG, KDebug::KDBG2) << "Checking if it matches app:" << appPath;
        // With an application installed at /srv/apps/shop/1.0_5, a document root
        // /srv/apps/shop/1.0_5/public matches directly, and /var/www/shop matches when it is a
        // link to that directory.
        if (KDDepFakeApp::isWithin(docRoot, appPath) || KDDepFakeApp::isWithin(link, appPath)) {
            KLOG(KD_LOG, KDebug::KDBG2) << "Vhost at" << docRoot << "is a docroot of a deployed app";
            return true;
        }
    }
    return false;
}

void KDDetectAppsObject::doWritePresentAppsToDb(KDbConnectionPtr connection)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    if (!_vhostsLoaded) {
        KLOG(KD_LOG, KDebug::KDBG1) << "The vhosts could not be loaded: the suggested applications stay as they are";
        return;
    }
    // Gathered over all vhosts before the write: without a scope, doWriteAppsToDB withdraws
    // suggestions missing from the list, so writing vhost by vhost would withdraw those of the
    // other vhosts.
    QList<KDDepFakeApp> candidates;
    for (const QSharedPointer<NCAVhost>& vhost : _vhosts)
        candidates += doGetAppsCandidatesFromVhost(vhost);
    doWriteAppsToDB(connection, candidates);
}

QList<KDDepFakeApp> KDDetectAppsObject::doGetAppsCandidatesFromVhost(QSharedPointer<NCAVhost> vhost)
{
    QList<KDDepFakeApp> candidates;
    if (!vhost || !isDirectory(vhost->DOCUMENT_ROOT))
        return candidates;
    // The root comes first, with an empty name and URL path, so its base URL ends in the slash
    // after the port.
    candidates << createSuggestedApp(vhost, QString(), QString(), vhost->DOCUMENT_ROOT);
    QDirIterator entries(vhost->DOCUMENT_ROOT, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    while (entries.hasNext()) {
        entries.next();
        const QFileInfo entry = entries.fileInfo();
        if (entry.fileName().startsWith(QLatin1Char('.')))
            continue;
        // "my.app" keeps its suffix, "app." loses the trailing dot.
        QString name = entry.completeSuffix().isEmpty() ? entry.baseName()
                                                        : entry.baseName() + QLatin1Char('.') + entry.completeSuffix();
        if (name.isEmpty())
            continue;
        candidates << createSuggestedApp(vhost, name, name, entry.filePath());
    }
    return candidates;
}

KDDepFakeApp KDDetectAppsObject::createSuggestedApp(QSharedPointer<NCAVhost> vhost, const QString& urlPath,
                                                    const QString& name, const QString& path)
{
    const NCAVhost::Binding* binding = vhost->bindings.isEmpty() ? nullptr : &vhost->bindings.first();
    QString host;
    if (binding && !binding->ADDRESS.isEmpty() && binding->ADDRESS != QLatin1String("*"))
        host = binding->ADDRESS;
    else if (!vhost->NAME.isEmpty() && !vhost->IS_DEFAULT)
        host = vhost->NAME;
    else
        host = KD_DEFAULT_SERVER;
    const QString baseUrl = QStringLiteral("%1://%2:%3/%4")
                                .arg(vhost->IS_SSL ? QStringLiteral("https") : QStringLiteral("http"), host,
                                     QString::number(binding ? binding->PORT : -1), urlPath);
    if (vhost->CONFIG_FILE.isEmpty())
        KLOG(KD_LOG, KDebug::KDBG2) << "App candidate" << baseUrl;
    else
        KLOG(KD_LOG, KDebug::KDBG2) << "App candidate" << baseUrl << "found at" << vhost->CONFIG_FILE;
    KDDepFakeApp candidate;
    candidate.name = name;
    candidate.baseUrl = baseUrl;
    candidate.path = QFileInfo(path).absoluteFilePath();
    candidate.vhost = vhost;
    candidate.host = host;
    return candidate;
}

void KDDetectAppsObject::doWriteAppsToDB(KDbConnectionPtr connection, QList<KDDepFakeApp>& candidates,
                                         const QString& scope)
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    const int nodeId = _config.getNodeId();
    try {
        QList<KDeplAppStatus> statuses = KDeplAppStatus::getByNodeId(connection, nodeId);
        const QString scopePath = scope.isEmpty() ? QString() : absoluteNative(scope);

        // The base URL ties a row to a candidate. When a vhost changes its port, the URL changes
        // too: the old suggestion is withdrawn and a new one recorded.
        QSet<QString> candidateUrls;
        for (const KDDepFakeApp& candidate : candidates)
            candidateUrls.insert(candidate.baseUrl);
        NCATransactionRetry::run(
            connection, CommitAttempts,
            [&] {
                for (int i = 0; i < statuses.size();) {
                    const KDeplAppStatus& status = statuses.at(i);
                    // Only suggestions can be stale; an application under management keeps its row
                    // even when its directory is not among the candidates.
                    bool stale = status.status == KDeplAppStatus::INTEGRATION_CANDIDATE && !status.install_path.isEmpty()
                                 && !candidateUrls.contains(status.version.app.base_url);
                    // A single root's rescan knows only that root's candidates.
                    if (stale && !scopePath.isEmpty())
                        stale = KDDepFakeApp::isWithin(absoluteNative(status.install_path), scopePath);
                    if (!stale) {
                        ++i;
                        continue;
                    }
                    KLOG(KD_LOG, KDebug::KDBG2) << "Removing app candidate" << status.version.app.base_url
                                                << "as it no longer exists";
                    KDeplAppStatus doomed = status;
                    doomed.remove(connection);
                    statuses.removeAt(i);
                }
            },
            logCommitError);

        // Directories that belong to an application, and base URLs that have a
        // row on this node already (which createCandidateApp would leave alone).
        QSet<QString> ownedPaths;
        QSet<QString> knownUrls;
        for (const KDeplAppStatus& status : statuses) {
            knownUrls.insert(status.version.app.base_url);
            if (status.status != KDeplAppStatus::INTEGRATION_CANDIDATE && !status.install_path.isEmpty())
                ownedPaths.insert(absoluteNative(status.install_path));
        }
        const KDAppIntegrator integrator(nodeId, KD_LOG);
        for (const KDDepFakeApp& candidate : candidates) {
            if (candidate.baseUrl.contains(QLatin1String("KovoServer"))
                || candidate.baseUrl.contains(QLatin1String("DuduVizaza"))) {
                KLOG(KD_LOG, KDebug::KDBG3) << "Discarding" << candidate.baseUrl;
                continue;
            }
            if (!isDirectory(candidate.path)) {
                KLOG(KD_LOG, KDebug::KDBG2) << candidate.path << "doesn't exist as docroot. Discarding..";
                continue;
            }
            const QString path = absoluteNative(candidate.path);
            if (ownedPaths.contains(path) || knownUrls.contains(candidate.baseUrl))
                continue;
            NCATransactionRetry::run(
                connection, CommitAttempts,
                [&] {
                    integrator.createCandidateApp(connection, candidate.baseUrl, candidate.name,
                                                  QStringLiteral("1.0.0"), path, candidate.vhost);
                },
                logCommitError);
            // Two candidates may share a base URL, for instance from two vhosts with the same name
            // and port; the second is then skipped.
            knownUrls.insert(candidate.baseUrl);
        }
    } catch (const KException& e) {
        // The writes rolled back what they began; a transaction still open
        // is the caller's.
        const QString message = QString::fromUtf8(e.what());
        // A duplicate means that the row is there already, which is no error. The exception has
        // left the loop, so the remaining candidates wait for a later scan.
        if (message.contains(QLatin1String("duplicate"), Qt::CaseInsensitive))
            return;
        KLOG(KD_LOG, message.contains(QLatin1String("locked"), Qt::CaseInsensitive) ? KDebug::KDBG1 : KDebug::KERROR)
            << "KDDetectAppsObject::detectIntegrateableApps:" << message;
    }
}

void KDDetectAppsObject::addWatchedDirectory(const QString& path)
{
    const QString native = QDir::toNativeSeparators(path);
    if (QThread::currentThread() == thread()) {
        addWatch(native);
        return;
    }
    // The watcher belongs to the owner's thread.
    QMetaObject::invokeMethod(this, [this, native] { addWatch(native); }, Qt::QueuedConnection);
}

void KDDetectAppsObject::addWatch(const QString& nativePath)
{
    // addPath also returns false for a path that is watched already, which would be logged below
    // as a failure.
    if (_watcher.directories().contains(nativePath, Qt::CaseSensitive))
        return;
    if (!_watcher.addPath(nativePath))
        KLOG(KD_LOG, KDebug::KDBG2) << "Cannot watch" << nativePath;
    else
        KLOG(KD_LOG, KDebug::KDBG3) << "Watching" << nativePath;
}

void KDDetectAppsObject::updateDirectory(const QString& path)
{
    // When the root itself was removed nothing is withdrawn here; that is left to the next full
    // rescan.
    if (!isDirectory(path))
        return;
    std::lock_guard<std::recursive_mutex> guard(_lock);
    KLOG(KD_LOG, KDebug::KDBG3) << "Slot: updateDirectory - " << path;
    QSharedPointer<NCAVhost> vhost;
    for (const QSharedPointer<NCAVhost>& candidate : _vhosts)
        if (candidate->DOCUMENT_ROOT == path)
            vhost = candidate;
    if (!vhost) {
        KLOG(KD_LOG, KDebug::KDBG1) << "Document Root belongs to none of the vhosts";
        return;
    }
    QList<KDDepFakeApp> candidates = doGetAppsCandidatesFromVhost(vhost);
    // Locals are destroyed in reverse order: the connection goes before the pool it came from, and
    // the pool before the settings it was given by pointer.
    KDeplDbInitData settings(&_config);
    std::unique_ptr<KDb> pool(new KDb(&settings));
    KDbConnectionPtr connection = pool->isInitialized() ? pool->getTemporaryConnection() : KDbConnectionPtr();
    if (!connection) {
        KLOG(KD_LOG, KDebug::KNOTICE) << "Could not get connection to the database";
        return;
    }
    doWriteAppsToDB(connection, candidates, vhost->DOCUMENT_ROOT);
}
