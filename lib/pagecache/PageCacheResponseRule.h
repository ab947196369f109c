#ifndef PAGECACHERESPONSERULE_H
#define PAGECACHERESPONSERULE_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>

/// The response rule of one application (-1: the global one): which status
/// codes may be cached, and header conditions that forbid caching.
class PageCacheResponseRule
{
public:
    class HeaderCondition
    {
    public:
        enum MatchType { EXACT_MATCH = 0, EXACT_NOT_MATCH = 1, REGEX_MATCH = 2, REGEX_NOT_MATCH = 3, EXISTS = 4, NOT_EXISTS = 5, UNKNOWN = 6 };

        HeaderCondition(const QString& name, const QString& matchType, const QString& value);

        /// Whether a header with this name and value meets the condition (the
        /// equality and pattern types; EXISTS and NOT_EXISTS give false).
        bool headerMatches(const QByteArray& name, const QByteArray& value) const;

        const QByteArray& getName() const { return _name; }
        const QString& getMatchTypeStr() const { return _match_type_str; }
        MatchType getMatchType() const { return _match_type; }
        const QString& getValue() const { return _value; }

    private:
        QByteArray _name;
        QString _match_type_str;
        MatchType _match_type;
        QString _value;
        QRegularExpression _valueRegex; // anchored: the whole value must match
    };

    int getAppId() const { return _appId; }
    void setAppId(int appId) { _appId = appId; }
    bool getInheritGlobals() const { return _inheritGlobals; }
    void setInheritGlobals(bool inherit) { _inheritGlobals = inherit; }
    const QString& getTheXml() const { return _theXml; }
    void setTheXml(const QString& xml) { _theXml = xml; }
    const QString& getResponseCodes() const { return _responseCodesStr; }
    const QList<HeaderCondition>& getHeaderConditions() const { return _headerConditions; }
    void addHeaderCondition(const HeaderCondition& condition) { _headerConditions.append(condition); }

    /// "200, 3xx": one whole-text pattern per entry, "x" standing for a digit.
    void setResponseCodes(const QString& codes);
    bool responseCodeShouldCache(int code) const;
    /// False for a rule without codes: such a rule counts as absent.
    bool hasResponseCodePatterns() const { return !_responseCodesRegexes.isEmpty(); }
    /// Header lines "Name: value"; false when a condition forbids caching.
    bool responseHeadersShouldCache(const QList<QByteArray>& headers, KDebug::StreamId log) const;
    /// The rule's `response_rule` element, its texts escaped for attributes.
    QString toXml() const;

    /// The rules of the codes and headers tables, in ascending application id.
    static QList<PageCacheResponseRule> loadAllRules(KDbConnectionPtr connection, KDebug::StreamId log);

private:
    int _appId = -1;
    QString _responseCodesStr;
    QList<QRegularExpression> _responseCodesRegexes; // anchored
    QList<HeaderCondition> _headerConditions;
    bool _inheritGlobals = false;
    QString _theXml;
};

#endif // PAGECACHERESPONSERULE_H
