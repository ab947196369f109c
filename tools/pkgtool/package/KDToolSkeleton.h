#ifndef KDTOOLSKELETON_H
#define KDTOOLSKELETON_H

#include <QtCore/QString>
#include <QtCore/QStringList>

/// Writes the skeletons of new packages from the tool's built-in templates.
/// Every directory and file is checked; the first that cannot be made is
/// named in a diagnostic and the skeleton counts as failed.
class KDToolSkeleton
{
public:
    /// The ten hook scripts a new application gets, in writing order.
    static const QStringList HOOK_SCRIPTS;

    static bool createApplication(const QString& name);
    static bool createLibrary(const QString& name);
    /// The files each skeleton writes into the directory `name`.
    static QStringList applicationFiles(const QString& name);
    static QStringList libraryFiles(const QString& name);

    /// The name a descriptor gets: the last path component up to its first dot.
    static QString baseName(const QString& name);
    /// The text of a hook-script skeleton.
    static QString hookScript(const QString& file);
};

#endif // KDTOOLSKELETON_H
