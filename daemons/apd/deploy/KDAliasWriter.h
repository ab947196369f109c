#ifndef KDALIASWRITER_H
#define KDALIASWRITER_H

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QUrl>

/// What the deployment manager needs of a web server's alias files (the
/// virtual-host writers of Apache and nginx): write the aliases of one
/// application URL, and remove them again.
class KDAliasWriter
{
public:
    /// (URL path, target directory) pairs.
    typedef QList<QPair<QString, QString>> Aliases;

    virtual ~KDAliasWriter() = default;
    /// Writes the URL's alias files; false with `error` set when it could not.
    virtual bool merge(const QUrl& url, const Aliases& aliases, QString& error) = 0;
    /// Deletes the alias file of the URL's path.
    virtual void remove(const QUrl& url, const QString& path) = 0;
};

#endif // KDALIASWRITER_H
