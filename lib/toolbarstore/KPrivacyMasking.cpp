#include "KPrivacyMasking.h"

#include "KBlackListFile.h"

const char* const KPrivacyMasking::MASKED_PARAMETER_VALUE = "<BLOCKED_VALUE>";
const char* const KPrivacyMasking::MASKED_TEXT = "******";

namespace {

// Reads the entries of one list; false when it cannot be read.
bool loadEntries(const QString& file, QStringList& entries, KDebug::StreamId log)
{
    KBlackListFile list(file);
    QString error;
    if (!list.load(error)) {
        KLOG(log, KDebug::KDBG1) << "KPrivacyMasking: cannot read" << file << ":" << error;
        return false;
    }
    entries = list.getLines();
    return true;
}

// A wildcard list, matched directly (names are tested many times a request);
// entries that are no valid pattern are skipped.
bool loadPatterns(const QString& file, QList<KWildcardPattern>& out, KDebug::StreamId log)
{
    out.clear();
    QStringList entries;
    if (!loadEntries(file, entries, log))
        return false;
    for (const QString& entry : entries) {
        KWildcardPattern pattern(entry);
        if (pattern.isValid())
            out.append(pattern);
    }
    return true;
}

// A list of regular expressions; entries that do not compile are skipped.
bool loadPatterns(const QString& file, QList<QRegularExpression>& out, KDebug::StreamId log)
{
    out.clear();
    QStringList entries;
    if (!loadEntries(file, entries, log))
        return false;
    for (const QString& entry : entries) {
        QRegularExpression re(entry, QRegularExpression::CaseInsensitiveOption);
        if (re.isValid())
            out.append(re);
    }
    return true;
}

bool matchesAny(const QList<KWildcardPattern>& patterns, const QString& text)
{
    for (const KWildcardPattern& pattern : patterns) {
        if (pattern.matches(text))
            return true;
    }
    return false;
}

} // namespace

KPrivacyMasking::KPrivacyMasking() {}

bool KPrivacyMasking::init(const QString& dir, KDebug::StreamId log)
{
    bool keys = loadPatterns(dir + "/kovo_privacy_keys.txt", _keyPatterns, log);
    bool values = loadPatterns(dir + "/kovo_privacy_regex.txt", _valuePatterns, log);
    bool functions = loadPatterns(dir + "/kovo_privacy_functions.txt", _functionPatterns, log);
    return keys || values || functions;
}

void KPrivacyMasking::applyMaskingRegex(QString& text, KDebug::StreamId log) const
{
    for (const QRegularExpression& re : _valuePatterns) {
        if (re.match(text).hasMatch()) {
            KLOG(log, KDebug::KDBG3) << "KPrivacyMasking: masking a value pattern";
            text.replace(re, QLatin1String(MASKED_TEXT));
        }
    }
}

bool KPrivacyMasking::isSensitiveName(const QString& name) const
{
    return matchesAny(_keyPatterns, name.trimmed());
}

QString KPrivacyMasking::maskPairs(const QString& pairs, QChar separator) const
{
    QStringList items = pairs.split(separator);
    for (QString& item : items) {
        int eq = item.indexOf('=');
        if (eq > 0 && isSensitiveName(item.left(eq))) {
            item = item.left(eq + 1) + QLatin1String(MASKED_PARAMETER_VALUE);
        }
    }
    return items.join(separator);
}

QString KPrivacyMasking::maskQueryString(const QString& text, KDebug::StreamId log) const
{
    if (_keyPatterns.isEmpty() || text.isEmpty()) {
        return text;
    }
    // A cookie header separates its pairs with ";", a query with "&".
    if (!text.contains('&') && text.contains(';') && !text.contains('?')) {
        return maskPairs(text, ';');
    }
    QString prefix;
    QString query = text;
    QString fragment;
    int q = text.indexOf('?');
    if (q >= 0) {
        prefix = text.left(q + 1);
        query = text.mid(q + 1);
    } else if (!text.contains('=')) {
        return text; // a path without a query
    }
    int hash = query.indexOf('#');
    if (hash >= 0) {
        fragment = query.mid(hash);
        query.truncate(hash);
    }
    QString masked = prefix + maskPairs(query, '&') + fragment;
    if (masked != text) {
        KLOG(log, KDebug::KDBG3) << "KPrivacyMasking: masked query parameters";
    }
    return masked;
}

bool KPrivacyMasking::isBlacklistKey(const QString& key, KDebug::StreamId /*log*/) const
{
    return isSensitiveName(key);
}

bool KPrivacyMasking::isBlacklistValue(const QString& value, int& position, int& length, KDebug::StreamId /*log*/) const
{
    for (const QRegularExpression& re : _valuePatterns) {
        const QRegularExpressionMatch match = re.match(value);
        if (match.hasMatch()) {
            position = match.capturedStart();
            length = match.capturedLength();
            return true;
        }
    }
    return false;
}

bool KPrivacyMasking::isBlacklistFunction(const QByteArray& fullFunctionName, KDebug::StreamId log) const
{
    bool listed = matchesAny(_functionPatterns, QString::fromLatin1(fullFunctionName));
    if (listed) {
        KLOG(log, KDebug::KDBG3) << "KPrivacyMasking: arguments of" << fullFunctionName << "are hidden";
    }
    return listed;
}
