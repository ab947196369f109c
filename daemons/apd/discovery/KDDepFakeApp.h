#ifndef KDDEPFAKEAPP_H
#define KDDEPFAKEAPP_H

#include <QtCore/QSharedPointer>
#include <QtCore/QString>

class NCAVhost;

/// One directory under a document root that could be an application.
struct KDDepFakeApp
{
    /// The directory's name; empty for a document root itself.
    QString name;
    /// "<scheme>://<host>:<port>/<name>".
    QString baseUrl;
    /// Absolute path of the directory.
    QString path;
    QSharedPointer<NCAVhost> vhost;
    /// The host part of the base URL.
    QString host;

    /// Whether `path` is `root` or lies below it, compared by whole path
    /// components: /srv/ab is not below /srv/a.
    static bool isWithin(const QString& path, const QString& root);
};

#endif // KDDEPFAKEAPP_H
