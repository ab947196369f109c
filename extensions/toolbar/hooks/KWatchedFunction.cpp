#include "KWatchedFunction.h"

#include <cctype>

const QByteArray KWatchedFunction::s_baWildCard("*");

KWatchedFunction::KWatchedFunction() : _callback(new KHookCallback)
{
}

KWatchedFunction::~KWatchedFunction() = default;

const QByteArray& KWatchedFunction::getKey()
{
    if (_key.isEmpty())
        _key = getKey(_scope, _name);
    return _key;
}

QByteArray KWatchedFunction::getKey(const QByteArray& scope, const QByteArray& name)
{
    return (scope + "::" + name).toLower();
}

QByteArray KWatchedFunction::getWildcardPattern()
{
    if (_scope.isEmpty() && _name.isEmpty())
        return s_baWildCard;
    return getKey();
}

bool KWatchedFunction::wildcardMatch(const char* text, const char* pattern)
{
    // Iterative match with one back-tracking point for the last "*".
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text) {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == '?'
                   || (*pattern && tolower(static_cast<unsigned char>(*pattern))
                                       == tolower(static_cast<unsigned char>(*text)))) {
            ++pattern;
            ++text;
        } else if (star) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}
