#ifndef KDTEMPRESOURCE_H
#define KDTEMPRESOURCE_H

#include <QtCore/QString>

/// One temporary file or directory, removed when the resource goes out of
/// scope if its flag says so.
class KDTempResource
{
public:
    KDTempResource(const QString& path, bool remove) : _path(path), _remove(remove) {}
    /// A regular file is deleted, anything else removed as a tree.
    ~KDTempResource();

    KDTempResource(const KDTempResource&) = delete;
    KDTempResource& operator=(const KDTempResource&) = delete;

    const QString& path() const { return _path; }
    void setRemove(bool remove) { _remove = remove; }

private:
    QString _path;
    bool _remove;
};

#endif // KDTEMPRESOURCE_H
