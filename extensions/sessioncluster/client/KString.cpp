#include "KString.h"

#include "kovo_alloc.h"

#include <cstring>

KString::KString(const char* str, quint32 length)
{
    if (!str)
        return;
    _str = static_cast<char*>(emalloc(size_t(length) + 1));
    if (length > 0)
        std::memcpy(_str, str, length);
    _str[length] = '\0';
    _length = length;
}

KString::~KString()
{
    if (_str)
        efree(_str);
}

QString KString::toString() const
{
    return _str ? QString::fromLatin1(_str) : QString();
}
