#ifndef NCANODEPROFILE_H
#define NCANODEPROFILE_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

/// This node's platform as one row of NCA_NODES_PROFILE: operating system,
/// architecture, web server, PHP version (major.minor) and product version,
/// keyed by node id. Runs in whatever transaction the caller holds.
class NCANodeProfile
{
public:
    /// An empty profile (node id -1); the installation directory gives the
    /// product version that update writes.
    explicit NCANodeProfile(const QString& installDir);
    ~NCANodeProfile();

    /// Fills the profile from the node's row; false (profile unchanged) when there is none.
    bool loadByNodeId(KDbConnectionPtr conn, int nodeId);
    /// Writes the profile as its node's row; a profile with node id -1 gets the generated id.
    void update(KDbConnectionPtr conn);
    /// Deletes the row of the profile's node id.
    void remove(KDbConnectionPtr conn);

    /// Stores major.minor of a version text such as 7.2.10; other texts as they are.
    void setPhpVersion(const QString& version);

    int _nodeId;
    QString _os;
    QString _arch;
    QString _webserver;
    QString _phpVersion;
    QString _productVersion;

private:
    QString _installDir;
};

#endif // NCANODEPROFILE_H
