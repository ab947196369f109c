#ifndef KDDIRMOVER_H
#define KDDIRMOVER_H

#include <QtCore/QString>

/// Moves an unpacked directory tree into its final place for the staging
/// steps of the deployment engine.
class KDDirMover
{
public:
    /// Replaces `destination` by the tree at `source`: the system's move, up
    /// to 10 attempts a second apart, the first failure falling back to a copy
    /// (then the source is removed). False when every attempt failed, or when
    /// what stands at the destination cannot be removed (a move would then
    /// land inside it).
    static bool moveDir(const QString& source, const QString& destination);

    /// Copies a tree, hidden entries included; a file keeps its permission
    /// bits, a link to a file is copied as a file, a link to a directory is
    /// copied as a link (never followed, so a loop cannot recurse). An
    /// existing target file makes the copy fail; what was copied stays.
    static bool copyDir(const QString& source, const QString& destination);
};

#endif // KDDIRMOVER_H
