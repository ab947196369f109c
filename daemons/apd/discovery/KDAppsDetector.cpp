#include "KDAppsDetector.h"

#include "KDCommon.h"
#include "KDDetectAppsObject.h"
#include "KDeplAppStatus.h"
#include "KException.h"
#include "vhosts/NCAVhost.h"

KDAppsDetector::KDAppsDetector(const KDConfig& config) : _config(config) {}

QList<KDFakeApp> KDAppsDetector::scanAppsCandidates(KDbConnectionPtr connection) const
{
    KDbConnectionPtr nca =
        getNCADbConnection(connection, _config.getInstallDir(), QStringLiteral("scanAppsCandidates"));
    if (!nca)
        throw KException(QStringLiteral("No connection to the node database"));
    const NCAVhost::List vhosts = NCAVhost::loadAll(nca, KD_LOG);
    const QList<KDeplAppStatus> statuses = KDeplAppStatus::getAllByNodeId(connection, _config.getNodeId());
    QList<KDFakeApp> candidates;
    for (const QSharedPointer<NCAVhost>& vhost : vhosts) {
        if (KDDetectAppsObject::isDocRootOfDeployedApp(*vhost, statuses))
            continue;
        for (const KDDepFakeApp& found : KDDetectAppsObject::doGetAppsCandidatesFromVhost(vhost))
            candidates << KDFakeApp{found.name, found.baseUrl, found.path, found.vhost, found.host};
    }
    return candidates;
}
