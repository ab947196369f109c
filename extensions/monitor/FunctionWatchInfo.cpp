#include "FunctionWatchInfo.h"

FunctionWatchInfo::FunctionWatchInfo(const QByteArray& loweredName, qint32 watchType)
    : _name(loweredName),
      _nameLowered(loweredName.toLower()),
      _watchType(watchType),
      _isRegExp(loweredName.contains('*')),
      _isEnabled(true)
{
}

bool FunctionWatchInfo::regexMatches(const char* name) const
{
    return kWildcardMatch(name, _name.constData());
}

bool kWildcardMatch(const char* intputString, const char* pattern)
{
    while (*pattern) {
        if (!*intputString)
            return pattern[0] == '*' && pattern[1] == '\0';
        if (*pattern == '*') {
            if (kWildcardMatch(intputString, pattern + 1))
                return true;
            ++intputString;
            continue;
        }
        if (*pattern != '?' && *pattern != *intputString)
            return false;
        ++pattern;
        ++intputString;
    }
    return *intputString == '\0';
}
