#ifndef KDFAKEAPP_H
#define KDFAKEAPP_H

#include <QtCore/QSharedPointer>
#include <QtCore/QString>

class NCAVhost;

/// One application candidate of a one-shot scan (KDAppsDetector).
struct KDFakeApp
{
    /// The directory's name; empty for a document root itself.
    QString name;
    /// "<scheme>://<host>:<port>/<name>".
    QString baseUrl;
    /// Absolute path of the directory.
    QString path;
    QSharedPointer<NCAVhost> vhost;
    /// The host part of the base URL ("<default-server>" for the default server).
    QString host;
};

#endif // KDFAKEAPP_H
