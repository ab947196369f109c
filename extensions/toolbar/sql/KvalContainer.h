#ifndef KVALCONTAINER_H
#define KVALCONTAINER_H

#include "kovo_types.h"

#include <QtCore/QMetaType>
#include <QtCore/QSharedPointer>

/// Releases a kept PHP value (the engine's value destructor, then its memory).
void KValPtrDtor(kval* value);

/// A kept PHP value that a variant can carry: a copy with one more reference
/// on its data, released when the last copy of the container goes.
class KvalContainer
{
public:
    KvalContainer() = default;
    explicit KvalContainer(const kval* value);

    kval* theKval() const { return _kval.data(); }
    /// A shared pointer to a fresh kept copy of `value` (null for a missing value).
    static QSharedPointer<kval> keep(const kval* value);

private:
    QSharedPointer<kval> _kval;
};

Q_DECLARE_METATYPE(KvalContainer)

#endif // KVALCONTAINER_H
