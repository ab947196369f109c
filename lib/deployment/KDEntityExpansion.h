#ifndef KDENTITYEXPANSION_H
#define KDENTITYEXPANSION_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// The bound on what the internal entities of a package descriptor expand
/// to, for every reader of one (the deployment daemon's, the package
/// tool's): the DOM and the validating parser expand them in full, and the
/// stream reader bounds one reference at a time only, so a short entity
/// repeated a hundred thousand times stands for hundreds of megabytes. The
/// count is taken from the declarations and the references, before any
/// parser expands anything.
class KDEntityExpansion
{
public:
    /// Far above any descriptor written by hand.
    static constexpr qint64 MaxExpandedCharacters = 1 << 20;
    static constexpr qint64 MaxEntityExpansions = 10000;

    /// True when the entities of the document expand to no more than the
    /// limits in all (a document without internal entities always does).
    /// Otherwise false, with `message` "Entities expand to more than 1048576
    /// characters or 10000 expansions in all" and `line` and `column` of the
    /// reference that goes over. The encoding of bytes is taken from the
    /// text, as a parser of bytes does.
    static bool bounded(const QByteArray& xml, QString* message = nullptr, int* line = nullptr, int* column = nullptr);
    /// The same for a text already decoded.
    static bool bounded(const QString& xml, QString* message = nullptr, int* line = nullptr, int* column = nullptr);
};

#endif // KDENTITYEXPANSION_H
