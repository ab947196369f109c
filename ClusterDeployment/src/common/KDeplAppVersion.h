#ifndef KDEPLAPPVERSION_H
#define KDEPLAPPVERSION_H

#include "KDbConnectionPtr.h"
#include "KDeplApp.h"

#include <QtCore/QString>

/// One version of an application (a row of deployment_apps_versions) with
/// its application, its task descriptor's id and its package's version.
class KDeplAppVersion
{
public:
    KDeplAppVersion() = default;

    /// The newest stable version of the application at the base URL; the
    /// record is reset (version id -1) when there is none.
    void loadStableVersion(KDbConnectionPtr conn, const QString& baseUrl);

    int app_version_id = -1;
    KDeplApp app;
    int task_descriptor_id = -1;
    qint64 creation_time = 0;
    qint64 last_used = 0;
    bool is_stable = false;
    /// The version text of the descriptor's package; empty without one.
    QString package_version;
};

#endif // KDEPLAPPVERSION_H
