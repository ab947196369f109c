#ifndef KDAPPSDETECTOR_H
#define KDAPPSDETECTOR_H

#include "KDConfig.h"
#include "KDFakeApp.h"
#include "KDbConnectionPtr.h"

#include <QtCore/QList>

/// A one-shot scan for application candidates, by the rules of the periodic
/// discovery (KDDetectAppsObject) but without watching anything: the
/// document root and the direct, not hidden subdirectories of every vhost
/// whose root belongs to no application deployed on this node.
class KDAppsDetector
{
public:
    explicit KDAppsDetector(const KDConfig& config);

    /// The candidates in vhost order. Throws KException when the vhosts or
    /// this node's status rows cannot be read.
    QList<KDFakeApp> scanAppsCandidates(KDbConnectionPtr connection) const;

private:
    KDConfig _config;
};

#endif // KDAPPSDETECTOR_H
