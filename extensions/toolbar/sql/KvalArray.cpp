#include "KvalArray.h"

#include "PHPFunction.h"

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

KvalArray::KvalArray(PHPFunction* function) : KvalArray(int(function->getArgumentsCount()))
{
    for (int i = 0; i < _items.size(); ++i)
        function->getArgumentAt(uint32_t(i), *_items[i]);
}

const kval* KvalArray::value(int index)
{
    if (index < 0 || index >= _items.size())
        return nullptr;
    const kval* v = _items[index]->getKval();
    return KV_IS_UNDEF(v) ? nullptr : v;
}

const kval* KvalArray::object(int index)
{
    const kval* v = value(index);
    return v && KV_IS_OBJECT(v) ? v : nullptr;
}
