/*
 * Decides by status code and headers whether a response may be cached, and loads and writes out
 * the rules that say so. Codes are a list of what may be cached, while header conditions work the
 * other way: the first one that holds forbids caching. Loading folds the joined rows into one rule
 * per application. Texts are kept beside their compiled patterns, so toXml() writes the codes and
 * match types as they were stored.
 */
#include "PageCacheResponseRule.h"

#include "KDbConnection.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QMap>

namespace
{
PageCacheResponseRule::HeaderCondition::MatchType matchTypeOf(const QString& word)
{
    using C = PageCacheResponseRule::HeaderCondition;
    if (word == QLatin1String("equals"))
        return C::EXACT_MATCH;
    if (word == QLatin1String("not_equals"))
        return C::EXACT_NOT_MATCH;
    if (word == QLatin1String("regex_match"))
        return C::REGEX_MATCH;
    if (word == QLatin1String("regex_not_match"))
        return C::REGEX_NOT_MATCH;
    if (word == QLatin1String("exists"))
        return C::EXISTS;
    if (word == QLatin1String("not_exists"))
        return C::NOT_EXISTS;
    // An unknown word is not an error: the condition is kept and written out again, but it never
    // holds and so never forbids caching.
    return C::UNKNOWN;
}

bool anyLineBeginsWith(const QList<QByteArray>& headers, const QByteArray& name)
{
    for (const QByteArray& line : headers) {
        if (line.startsWith(name))
            return true;
    }
    return false;
}

// An attribute value the rules file can carry: escaped, and without the
// characters XML has no place for (controls other than blanks, U+FFFE and
// U+FFFF), which would make the whole file unreadable.
QString attr(const QString& text)
{
    QString kept;
    kept.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // A vertical tab (0x0B) is dropped, while tab, line feed and carriage return stay.
        // Escaping could not help here, since XML 1.0 forbids these characters even as references.
        if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0xFFFE || u == 0xFFFF)
            continue;
        kept.append(c);
    }
    return kept.toHtmlEscaped();
}
} // namespace

PageCacheResponseRule::HeaderCondition::HeaderCondition(const QString& name, const QString& matchType,
                                                        const QString& value)
    : _name(name.trimmed().toUtf8()), _match_type_str(matchType), _match_type(matchTypeOf(matchType)),
      _value(value.trimmed())
{
    // Only the regex types pay for a pattern. It is anchored, so the whole value has to match:
    // `no-.*` accepts `no-store` but not `x, no-store`.
    if (_match_type == REGEX_MATCH || _match_type == REGEX_NOT_MATCH)
        _valueRegex = QRegularExpression(QRegularExpression::anchoredPattern(value));
}

bool PageCacheResponseRule::HeaderCondition::headerMatches(const QByteArray& name, const QByteArray& value) const
{
    if (name != _name)
        return false;
    const QString trimmed = QString::fromUtf8(value).trimmed();
    switch (_match_type) {
    case EXACT_MATCH:
        return _value == trimmed;
    case EXACT_NOT_MATCH:
        return _value != trimmed;
    case REGEX_MATCH:
        return _valueRegex.match(trimmed).hasMatch();
    case REGEX_NOT_MATCH:
        // An invalid pattern has no match, so this condition then holds for each value of its
        // header, while the plain regex match holds for none.
        return !_valueRegex.match(trimmed).hasMatch();
    // The exists types end here too; they concern the whole header list and are settled in
    // responseHeadersShouldCache().
    default:
        return false;
    }
}

// Patterns are added, not replaced, so a rule should get its codes once. "200, 30x" gives the
// patterns `200` and `30.`, and the second accepts 300 to 309. A part of blanks only becomes an
// empty pattern, which no number matches.
void PageCacheResponseRule::setResponseCodes(const QString& codes)
{
    _responseCodesStr = codes;
    for (const QString& part : codes.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        QString pattern = part.trimmed();
        pattern.replace(QLatin1Char('x'), QLatin1Char('.'), Qt::CaseInsensitive);
        _responseCodesRegexes.append(QRegularExpression(QRegularExpression::anchoredPattern(pattern)));
    }
}

// One matching pattern is enough; a rule without codes caches nothing.
bool PageCacheResponseRule::responseCodeShouldCache(int code) const
{
    const QString text = QString::number(code);
    for (const QRegularExpression& rx : _responseCodesRegexes) {
        if (rx.match(text).hasMatch())
            return true;
    }
    return false;
}

// With no conditions the answer is true. A condition on a value needs a line with its header: if
// the header is absent, even a "not equals" condition does not hold and caching stays allowed.
bool PageCacheResponseRule::responseHeadersShouldCache(const QList<QByteArray>& headers, KDebug::StreamId log) const
{
    for (const HeaderCondition& condition : _headerConditions) {
        const QByteArray& name = condition.getName();
        if (condition.getMatchType() == HeaderCondition::EXISTS
            || condition.getMatchType() == HeaderCondition::NOT_EXISTS) {
            const bool present = anyLineBeginsWith(headers, name);
            KLOG(log, KDebug::KDBG2) << "Header check:" << name
                                     << (present ? "exists in response headers" : "does not exist in response headers");
            // True when the condition holds: "exists" with the header present compares true with
            // true, "not_exists" with it absent compares false with false. Both forbid caching.
            if (present == (condition.getMatchType() == HeaderCondition::EXISTS))
                return false;
            continue;
        }
        // A header sent several times is tested line by line, and one line that meets the
        // condition is enough.
        for (const QByteArray& line : headers) {
            // Only the first colon splits: "X-Time: 10:30" gives the name "X-Time" and the value
            // "10:30". A line without a colon serves as both name and value.
            const int colon = line.indexOf(':');
            const QByteArray lineName = (colon < 0 ? line : line.left(colon)).trimmed();
            const QByteArray lineValue = (colon < 0 ? line : line.mid(colon + 1)).trimmed();
            if (condition.headerMatches(lineName, lineValue)) {
                KLOG(log, KDebug::KDBG2) << "Header check:" << name << "condition matches for value"
                                         << (colon < 0 ? line : line.mid(colon + 1));
                return false;
            }
        }
    }
    KLOG(log, KDebug::KDBG2) << "Header checks: OK for cache!";
    return true;
}

QString PageCacheResponseRule::toXml() const
{
    // The number goes in first because digits cannot form a place marker; the free text of the
    // codes comes last, so a "%1" inside it is not replaced.
    QString xml = QStringLiteral("<response_rule app_id=\"%1\" response_codes=\"%2\">")
                      .arg(_appId)
                      .arg(attr(_responseCodesStr));
    if (!_headerConditions.isEmpty()) {
        xml += QStringLiteral("<response_headers>");
        // The three texts go in through a single arg() call, which does not search inserted text
        // again: a header value holding "%2" stays as it is.
        for (const HeaderCondition& c : _headerConditions)
            xml += QStringLiteral("<header name=\"%1\" match_type=\"%2\" value=\"%3\" />")
                       .arg(attr(QString::fromUtf8(c.getName())), attr(c.getMatchTypeStr()), attr(c.getValue()));
        xml += QStringLiteral("</response_headers>");
    }
    return xml + QStringLiteral("</response_rule>");
}

QList<PageCacheResponseRule> PageCacheResponseRule::loadAllRules(KDbConnectionPtr connection, KDebug::StreamId log)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    // The left join keeps applications that have codes but no header conditions; their single row
    // has NULL in the header columns.
    query.prepare(QStringLiteral(
        "select NCA_PAGECACHE_RESPONSE_CODES.APP_ID, NCA_PAGECACHE_RESPONSE_HEADERS.NAME, "
        "NCA_PAGECACHE_RESPONSE_HEADERS.OPERATION, NCA_PAGECACHE_RESPONSE_HEADERS.VALUE, "
        "NCA_PAGECACHE_RESPONSE_HEADERS.INHERIT_GLOBALS, NCA_PAGECACHE_RESPONSE_CODES.CODES from "
        "NCA_PAGECACHE_RESPONSE_CODES LEFT JOIN NCA_PAGECACHE_RESPONSE_HEADERS ON "
        "(NCA_PAGECACHE_RESPONSE_HEADERS.APP_ID = NCA_PAGECACHE_RESPONSE_CODES.APP_ID)"));
    query.execWithRetries(log, 10);
    // Sorted by application id, so the rules come out in the same order whatever order the rows
    // arrive in.
    QMap<int, PageCacheResponseRule> byApp;
    while (query.next()) {
        const int appId = query.value(0).toInt();
        PageCacheResponseRule& rule = byApp[appId];
        // No patterns yet marks the first row of an application. With two header rows for
        // application 7, the first sets the codes and both add a condition. If the codes text
        // yields no pattern, later rows run this again, which adds nothing.
        if (rule._responseCodesRegexes.isEmpty()) {
            rule._appId = appId;
            rule.setResponseCodes(query.value(5).toString());
            rule._inheritGlobals = query.value(4).toInt() != 0;
        }
        const QString name = query.value(1).toString();
        // A NULL name from the join reads as empty and must not become a condition.
        if (!name.isEmpty())
            rule.addHeaderCondition(HeaderCondition(name, query.value(2).toString(), query.value(3).toString()));
    }
    return byApp.values();
}
