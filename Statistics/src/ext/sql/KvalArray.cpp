#include "KvalArray.h"

KvalArray::KvalArray(int count)
{
    _items.reserve(count);
    for (int i = 0; i < count; ++i)
        _items.append(new kval_wrapper);
}

KvalArray::~KvalArray()
{
    qDeleteAll(_items);
}
