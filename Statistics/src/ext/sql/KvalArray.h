#ifndef KVALARRAY_H
#define KVALARRAY_H

#include "kval_wrapper.h"

#include <QtCore/QVector>

/// The owned holders a driver reads a call's arguments into.
class KvalArray
{
public:
    explicit KvalArray(int count);
    ~KvalArray();
    KvalArray(const KvalArray&) = delete;
    KvalArray& operator=(const KvalArray&) = delete;

    kval_wrapper& at(int index) { return *_items[index]; }
    int size() const { return _items.size(); }

private:
    QVector<kval_wrapper*> _items;
};

#endif // KVALARRAY_H
