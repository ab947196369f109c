#ifndef KCONDITIONPARSER_H
#define KCONDITIONPARSER_H

#include "KCacheRule.h"
#include "KPHPGlobal.h"
#include "PageCacheResponseRule.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QXmlStreamReader>

class KConditionFactory;

#define CONDITION_PARSER_URL_TAG "url"
#define CONDITION_PARSER_CONDITION_TAG "condition"
#define CONDITION_PARSER_AND_BLOCK_TAG "conditions_AND_block"
#define CONDITION_PARSER_OR_BLOCK_TAG "conditions_OR_block"
#define CONDITION_PARSER_SPLIT_BY_BLOCK_TAG "split_by"
#define CONDITION_PARSER_SPLIT_BY_CONDITION_TAG "split_condition"
#define CONDITION_PARSER_CACHE_SECTION_TAG "cache"
#define CONDITION_PARSER_DONT_CACHE_SECTION_TAG "dont_cache"
#define CONDITION_PARSER_RESPONSE_RULE_TAG "response_rule"
#define CONDITION_PARSER_RESPONSE_RULE_HEADERS_TAG "response_headers"
#define CONDITION_PARSER_RESPONSE_RULE_HEADER_TAG "header"

using KCacheRuleHash = QHash<QByteArray, KCacheRule>;
using PageCacheResponseRuleHash = QHash<int, PageCacheResponseRule>;

/// Reads pagecache_rules.xml into the request rules (by rule key), the
/// response rules (by application id) and the caching blacklist. One parser
/// reads one file once; its tables are never cleared.
class KConditionParser : public QXmlStreamReader
{
public:
    KConditionParser();
    explicit KConditionParser(QIODevice* device);

    /// Throws KException "Error while parsing cache configuration XML: %1"
    /// or "Syntax error while parsing cache configuration XML: %1".
    void parse();

    KCacheRuleHash& getCacheRules() { return _cacheRules; }
    PageCacheResponseRuleHash& getResponseRules() { return _responseRules; }
    QSet<QByteArray> getCachingBlacklist() const { return _cachingBlacklist; }

    /// The process's condition factory, made on first use.
    static KConditionFactory& conditionFactory();

    /// A rule's address pattern as the rules keep it: every group becomes
    /// non-capturing, groups already written "(?" keep their form.
    static QString nonCapturingGroups(QString pattern);

private:
    void initGlobalNamesHash();
    QString attribute(const char* name) const;
    bool atEndOf(const char* tag) const;
    void readCacheSection();
    void readDontCacheSection();
    void readCacheUrl();
    void readORblock(const QList<QByteArray>& keys);
    void readANDblock(const QList<QByteArray>& keys);
    void readCondition(const QList<QByteArray>& keys);
    void readSplitByBlock(const QList<QByteArray>& keys);
    void readResponseRule();
    KPHPGlobal* createGlobal() const;

    KConditionFactory* _conditionFactory;
    KCacheRuleHash _cacheRules;
    PageCacheResponseRuleHash _responseRules;
    QSet<QByteArray> _cachingBlacklist;
    static QHash<QByteArray, KPHPGlobal::GlobalType> _globalTypesHash;
};

#endif // KCONDITIONPARSER_H
