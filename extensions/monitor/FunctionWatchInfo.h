#ifndef FUNCTIONWATCHINFO_H
#define FUNCTIONWATCHINFO_H

#include <QtCore/QByteArray>

/// One entry of the watched-function table: an exact lower-cased name or a
/// wildcard pattern, with how the functions it names are watched. Entries
/// live as long as the process; their watch bits only ever grow.
class FunctionWatchInfo
{
public:
    enum WATCH_TYPE : qint32
    {
        WATCH_UNKNOWN = 1,
        WATCH_NONE = 2,
        WATCH_FUNC_TIME = 4,
        WATCH_FUNC_RES = 8,
        WATCH_FUNC_STATS_ONLY = 16,
        WATCH_FUNC_MVC = 32,
        WATCH_FUNC_REQBAR_ERROR_HANDLER = 64,
        WATCH_FUNC_REQBAR_DB_FUNCS = 128
    };

    FunctionWatchInfo(const QByteArray& loweredName, qint32 watchType);

    qint32 getWrapType() const { return _watchType; }
    void addType(qint32 watchType) { _watchType |= watchType; }
    bool isRegExp() const { return _isRegExp; }
    bool isTypeTime() const { return (_watchType & WATCH_FUNC_TIME) != 0; }
    bool isTypeRes() const { return (_watchType & WATCH_FUNC_RES) != 0; }
    /// The whole name matches the entry's pattern.
    bool regexMatches(const char* name) const;
    const QByteArray& getName() const { return _name; }
    const QByteArray& getNameLowered() const { return _nameLowered; }
    bool getIsEnabled() const { return _isEnabled; }
    void setIsEnabled(bool enabled) { _isEnabled = enabled; }

private:
    QByteArray _name;
    QByteArray _nameLowered;
    qint32 _watchType;
    bool _isRegExp;
    bool _isEnabled;
};

/// '*' matches any run of characters (the empty run too), '?' any one
/// character; byte-wise and case-sensitive. At the end of the input only a
/// single trailing '*' still matches.
bool kWildcardMatch(const char* intputString, const char* pattern);

#endif // FUNCTIONWATCHINFO_H
