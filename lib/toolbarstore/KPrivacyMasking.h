#ifndef KPRIVACYMASKING_H
#define KPRIVACYMASKING_H

#include "KDebug.h"
#include "KWildcardPattern.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>

/// Privacy masking of the toolbar library: hides sensitive parts of texts
/// before they leave the process. Its lists lie in the configuration
/// directory: "kovo_privacy_keys.txt" (names of sensitive parameters,
/// wildcard patterns), "kovo_privacy_regex.txt" (expressions whose matches
/// are hidden) and "kovo_privacy_functions.txt" (functions whose arguments are
/// hidden, wildcard patterns); all case-insensitive.
class KPrivacyMasking
{
public:
    KPrivacyMasking();

    /// Loads the lists from `dir`; a missing list is logged and stays empty.
    /// False when no list could be read.
    bool init(const QString& dir, KDebug::StreamId log);

    /// Replaces in place every part of `text` that a masking expression matches.
    void applyMaskingRegex(QString& text, KDebug::StreamId log) const;
    /// A query-like text ("a=1&b=2", a URI with a query, or a cookie header)
    /// with the values of sensitive parameters hidden.
    QString maskQueryString(const QString& text, KDebug::StreamId log) const;
    /// Whether the key matches the keys list (whole word, word*, *word; case ignored).
    bool isBlacklistKey(const QString& key, KDebug::StreamId log) const;
    /// Whether an expression of the regex list finds a match in the value;
    /// `position` and `length` give the first match (characters).
    bool isBlacklistValue(const QString& value, int& position, int& length, KDebug::StreamId log) const;
    /// Whether the arguments of the function (class::function or function) must be hidden.
    bool isBlacklistFunction(const QByteArray& fullFunctionName, KDebug::StreamId log) const;

    static const char* const MASKED_PARAMETER_VALUE;
    static const char* const MASKED_TEXT;

private:
    bool isSensitiveName(const QString& name) const;
    QString maskPairs(const QString& pairs, QChar separator) const;

    QList<KWildcardPattern> _keyPatterns;
    QList<QRegularExpression> _valuePatterns;
    QList<KWildcardPattern> _functionPatterns;
};

#endif // KPRIVACYMASKING_H
