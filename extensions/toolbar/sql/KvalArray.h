#ifndef KVALARRAY_H
#define KVALARRAY_H

#include "kval_wrapper.h"

#include <QtCore/QVector>

struct PHPFunction;

/// The owned holders a driver reads a call's arguments into.
class KvalArray
{
public:
    explicit KvalArray(int count);
    /// Every argument of the call, copied.
    explicit KvalArray(PHPFunction* function);
    ~KvalArray();
    KvalArray(const KvalArray&) = delete;
    KvalArray& operator=(const KvalArray&) = delete;

    kval_wrapper& at(int index) { return *_items[index]; }
    int size() const { return _items.size(); }
    /// Argument `index` when it is present (a defined value), else null.
    const kval* value(int index);
    /// The same when it is an object, else null.
    const kval* object(int index);

private:
    QVector<kval_wrapper*> _items;
};

#endif // KVALARRAY_H
