#ifndef KBLACKLISTFILTER_H
#define KBLACKLISTFILTER_H

#include "kovo_calltrace_blacklist_api.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QRegExp>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <string>
#include <utility>
#include <vector>

/// The tracer's privacy filter: functions whose string arguments and return
/// values are hidden ("kovo_privacy_functions.txt": exact names or patterns
/// with * and ?, any letter case), and regular expressions whose matches are
/// hidden in any other text ("kovo_privacy_regex.txt", case-sensitive), both in
/// the installation's etc directory. Loaded once per process at module
/// start-up, read-only afterwards; off as a whole unless kovo.enable_privacy.
class KBlackListFilter
{
public:
    virtual ~KBlackListFilter();

    /// Loads the lists from `etcDirectory`: 0 when both files were read, -1
    /// when one cannot be opened (what was read before stays). The switch is
    /// set first, whatever the files do.
    static int initialize(const QString& etcDirectory, bool enabled);

    static bool isBlacklistFunction(const char* name, const char* scope);
    /// The first match of the first expression that matches anywhere, as a
    /// byte range of `buffer` (which counts up to its first zero byte). Both
    /// outputs are -1 when nothing matches; untouched when the filter is off.
    static bool isBlacklistRegexMatches(const QByteArray& buffer, int& offset, int& matchLen);
    /// Every range to mask, each found after masking the ones before, at most
    /// MaxMatches of them; null when none or the filter is off.
    static KMaskingPairList_t* matchList(const QByteArray& buffer);
    /// The same for the `size` bytes at `bytes`.
    static KMaskingPairList_t* matchList(const char* bytes, int size);
    /// The last load's error text (empty when none), strdup'ed.
    static char* getLastErrorMessage();

    /// Whether `name` matches `pattern` (* any run, ? one character), in any letter case.
    static bool wildcardMatch(const char* pattern, const char* name);

    static const int MaxMatches = 99;

private:
    KBlackListFilter() = delete;

    /// isBlacklistRegexMatches for a filter that is on.
    static bool firstMatch(const char* data, int size, int& offset, int& matchLen);

    static bool _isEnabled;
    static QSet<QByteArray> _blacklistFunctions;
    static QList<QByteArray> _blacklistFunctionsWildcard;
    static QList<QByteArray> _blacklistRegex;
    /// The expressions of _blacklistRegex, compiled once. They stay QRegExp:
    /// a match there takes the longest alternative ("pass|password" masks
    /// all of "password"), where QRegularExpression's takes the first and
    /// would mask less of the same text.
    static QList<QRegExp> _compiledRegex;
    /// Per expression, a text every match contains (empty when none is
    /// certain): a text without it is not searched.
    static QList<QByteArray> _requiredLiterals;
    /// Texts that matched lately with their ranges, by hash of their bytes.
    struct RecentMatch
    {
        bool known = false;
        std::string text;
        std::vector<std::pair<int, int>> ranges;
    };
    static const int RecentMatchCount = 64;
    static const int RecentMatchMaxSize = 4096;
    static RecentMatch _recentMatches[RecentMatchCount];
    static QString _errmsg;
};

#endif // KBLACKLISTFILTER_H
