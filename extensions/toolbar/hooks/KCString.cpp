#include "KCString.h"

#include <cstdlib>
#include <cstring>

void KCString::assign(const char* str)
{
    clear();
    _str = const_cast<char*>(str);
}

void KCString::assign(const QByteArray& str)
{
    clear();
    if (str.isEmpty())
        return;
    _str = static_cast<char*>(malloc(size_t(str.size()) + 1));
    memcpy(_str, str.constData(), size_t(str.size()) + 1);
    _owned = true;
}

void KCString::clear()
{
    if (_owned)
        free(_str);
    _str = nullptr;
    _owned = false;
}
