// The page cache's PHP functions: switches for the current request, removal
// of stored pages (repeated on the other nodes through node-daemon tasks),
// and purge rules.

#include "PageCacheFunctions.h"

#include "KConditionParser.h"
#include "KException.h"
#include "KHTMLCache.h"
#include "KMD5.h"
#include "NCATaskInserter.h"
#include "PageCachePurgeRules.h"
#include "PageCacheState.h"
#include "kovo_config.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

namespace {

enum TaskType
{
    TaskRemoveAll = 76,
    TaskRemoveByUri = 77,
    TaskRemoveByRule = 79,
    TaskRemoveByRulesIds = 80,
    TaskRemoveByRuleUrl = 81
};

bool disabledWarning(const char* function)
{
    if (module_enabled)
        return false;
    kovo_error(E_WARNING, "Kovo Page Cache is disabled. %s() is disabled.\n", function);
    return true;
}

void wrongParameters(const char* function)
{
    kovo_error(E_WARNING, "Wrong parameters for function %s\n", function);
}

// The payload is a JSON array built by the JSON writer, so any text of a URI
// or rule name stays one valid string; the receiving node picks the removal
// by the task type.
void queueClusterTask(bool cluster, int taskType, const char* function, const QJsonArray& arguments)
{
    if (!cluster || kovo_get_node_id() == 0 || !gServerInfo)
        return;
    QJsonArray payload{QString::fromLatin1(function)};
    for (const QJsonValue& v : arguments)
        payload.append(v);
    try {
        NCATaskInserter::addTask(taskType, true, *gServerInfo,
                                 QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)), HCACHE);
    } catch (const KException& e) {
        KLOG(HCACHE, KDebug::KERROR) << QByteArray(function) + ": failed to add NCA task." << e.what();
    }
}

QString utf8(kval* value)
{
    return QString::fromUtf8(KV_STRVAL(value), int(KV_STRLEN(value)));
}

QString keyText(kovo_string* key)
{
    return QString::fromUtf8(key->val, int(key->len));
}

// One header condition of page_cache_purge; false after an element it
// cannot take (the caller then adds an empty condition).
bool readHeaderCondition(kval* array, PageCachePurgeRules::ReponseHeaderRule& rule)
{
    kovo_ulong h;
    kovo_string* key;
    kval* value;
    bool ok = true;
    KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(array), h, key, value) {
        (void)h;
        if (!ok)
            continue;
        const QString name = key ? keyText(key) : QString();
        if (!key || (name != "name" && name != "op" && name != "value")) {
            KLOG(HCACHE, KDebug::KERROR) << "Invalid element key in page_cache_purge";
            ok = false;
        } else if (!KV_IS_STRING(value)) {
            KLOG(HCACHE, KDebug::KERROR)
                << QStringLiteral("Invalid element value for '%1' in page_cache_purge").arg(name);
            ok = false;
        } else if (name == "name") {
            rule.setName(utf8(value));
        } else if (name == "op") {
            rule.setOp(utf8(value));
        } else {
            rule.setValue(utf8(value));
        }
    } KOVO_HASH_FOREACH_END();
    return ok;
}

bool hasConditionKeys(kval* array)
{
    const kovo_hash_table* ht = KV_ARR(array);
    return kovo_hash_str_exists(ht, "name", 4) && kovo_hash_str_exists(ht, "op", 2)
           && kovo_hash_str_exists(ht, "value", 5);
}

QList<PageCachePurgeRules::ReponseHeaderRule> readHeaderConditions(kval* array)
{
    QList<PageCachePurgeRules::ReponseHeaderRule> out;
    auto take = [&](kval* condition) {
        PageCachePurgeRules::ReponseHeaderRule rule;
        if (!readHeaderCondition(condition, rule))
            rule = PageCachePurgeRules::ReponseHeaderRule();
        out.append(rule);
    };
    if (hasConditionKeys(array)) {
        take(array);
        return out;
    }
    kval* element;
    KOVO_HASH_FOREACH_VAL(KV_ARR(array), element) {
        if (KV_IS_REFERENCE(element))
            element = KV_REFVAL(element);
        if (KV_IS_ARRAY(element) && hasConditionKeys(element))
            take(element);
    } KOVO_HASH_FOREACH_END();
    return out;
}

} // namespace

KIF_FUNCTION(page_cache_disable_caching)
{
    if (KOVO_NUM_ARGS() != 0)
        KOVO_WRONG_PARAM_COUNT();
    if (disabledWarning("page_cache_disable_caching"))
        RETURN_FALSE;
    disableCachingForCurrentRequest();
    RETURN_TRUE;
}

KIF_FUNCTION(page_cache_disable_compression)
{
    if (KOVO_NUM_ARGS() != 0)
        KOVO_WRONG_PARAM_COUNT();
    if (disabledWarning("page_cache_disable_compression"))
        RETURN_FALSE;
    KLOG(HCACHE, KDebug::KDBG3) << "Disabling compression for current script";
    use_compression = false;
    RETURN_TRUE;
}

KIF_FUNCTION(page_cache_remove_cached_contents)
{
    static const char function[] = "page_cache_remove_cached_contents";
    char* url = nullptr;
    size_t urlLength = 0;
    kovo_bool cluster = 1;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s|b", &url, &urlLength, &cluster) == KOVO_FAILURE) {
        wrongParameters(function);
        RETURN_FALSE;
    }
    if (disabledWarning(function))
        RETURN_FALSE;
    const QByteArray text(url, int(urlLength));
    KLOG(HCACHE, KDebug::KDBG3) << "Removing cached contents for" << text;
    // The rules reader's rewriting of groups, so the text reaches the
    // namespace of the rule it names.
    const QString rewritten = KConditionParser::nonCapturingGroups(QString::fromLocal8Bit(text));
    if (!KHTMLCache::instance()->clear(KMD5::hash(rewritten.toLocal8Bit()))) {
        KLOG(HCACHE, KDebug::KERROR) << "Failed to remove cached contents for" << text;
        RETURN_FALSE;
    }
    queueClusterTask(cluster, TaskRemoveByRuleUrl, function, QJsonArray{QString::fromUtf8(text)});
    RETURN_TRUE;
}

KIF_FUNCTION(page_cache_remove_cached_contents_by_uri)
{
    static const char function[] = "page_cache_remove_cached_contents_by_uri";
    char *rule = nullptr, *uri = nullptr;
    size_t ruleLength = 0, uriLength = 0;
    kovo_bool cluster = 1;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "ss|b", &rule, &ruleLength, &uri, &uriLength, &cluster)
        == KOVO_FAILURE) {
        wrongParameters(function);
        RETURN_FALSE;
    }
    if (disabledWarning(function))
        RETURN_FALSE;
    const QByteArray ruleName(rule, int(ruleLength)), uriText(uri, int(uriLength));
    KLOG(HCACHE, KDebug::KDBG3) << "Removing cached contents for uri" << uriText << "in rule" << ruleName;
    if (!KHTMLCache::instance()->clear(ruleName, uriText))
        RETURN_FALSE;
    queueClusterTask(cluster, TaskRemoveByUri, function,
                     QJsonArray{QString::fromUtf8(ruleName), QString::fromUtf8(uriText)});
    RETURN_TRUE;
}

KIF_FUNCTION(page_cache_remove_cached_contents_by_rule)
{
    static const char function[] = "page_cache_remove_cached_contents_by_rule";
    char* rule = nullptr;
    size_t ruleLength = 0;
    kovo_bool cluster = 1;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s|b", &rule, &ruleLength, &cluster) == KOVO_FAILURE) {
        wrongParameters(function);
        RETURN_FALSE;
    }
    const QByteArray ruleName(rule, int(ruleLength));
    KLOG(HCACHE, KDebug::KDBG3) << "Removing cached contents for rule" << ruleName;
    if (!KHTMLCache::instance()->clearByRuleName(ruleName.constData()))
        RETURN_FALSE;
    queueClusterTask(cluster, TaskRemoveByRule, function, QJsonArray{QString::fromUtf8(ruleName)});
    RETURN_TRUE;
}

KIF_FUNCTION(page_cache_remove_cached_contents_by_rules_ids)
{
    static const char function[] = "page_cache_remove_cached_contents_by_rules_ids";
    kval* ids = nullptr;
    kovo_bool cluster = 1;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "a|b", &ids, &cluster) == KOVO_FAILURE) {
        wrongParameters(function);
        RETURN_FALSE;
    }
    QJsonArray processed;
    kval* value;
    bool failed = false, badFormat = false;
    KOVO_HASH_FOREACH_VAL(KV_ARR(ids), value) {
        if (failed)
            continue;
        if (KV_IS_REFERENCE(value))
            value = KV_REFVAL(value);
        qint32 id = 0;
        if (KV_IS_LONG(value)) {
            id = qint32(KV_LVAL(value));
        } else if (KV_IS_STRING(value)) {
            id = QByteArray(KV_STRVAL(value), int(KV_STRLEN(value))).trimmed().toInt();
        } else {
            badFormat = failed = true;
            continue;
        }
        if (id == 0 || !KHTMLCache::instance()->clearByRuleId(size_t(id))) {
            failed = true;
            continue;
        }
        processed.append(id);
    } KOVO_HASH_FOREACH_END();
    if (badFormat)
        kovo_error(E_WARNING, "Unkonwn parameter format in page_cache_remove_cached_contents_by_rules_ids\n");
    if (failed)
        RETURN_FALSE;
    queueClusterTask(cluster, TaskRemoveByRulesIds, function, processed);
    RETURN_TRUE;
}

KIF_FUNCTION(page_cache_remove_all_cached_contents)
{
    static const char function[] = "page_cache_remove_all_cached_contents";
    if (KOVO_NUM_ARGS() > 1)
        KOVO_WRONG_PARAM_COUNT();
    kovo_bool cluster = 1;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|b", &cluster) == KOVO_FAILURE) {
        KLOG(HCACHE, KDebug::KWARNING)
            << "Wrong parameters passed to page_cache_remove_all_cached_contents() function";
        RETURN_FALSE;
    }
    if (disabledWarning(function))
        RETURN_FALSE;
    KLOG(HCACHE, KDebug::KDBG3) << "Removing all cached contents";
    if (!KHTMLCache::instance()->clear(QByteArray())) {
        KLOG(HCACHE, KDebug::KERROR) << "Failed to remove cached contents";
        RETURN_FALSE;
    }
    queueClusterTask(cluster, TaskRemoveAll, function, QJsonArray());
    RETURN_TRUE;
}

KIF_FUNCTION(page_cache_purge)
{
    static const char function[] = "page_cache_purge";
    if (!purgeRules)
        RETURN_FALSE;
    kval* array = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "a", &array) == KOVO_FAILURE) {
        wrongParameters(function);
        RETURN_FALSE;
    }
    PageCachePurgeRules::PurgeRule rule;
    // The rule purges what was stored until now; pages stored after it are
    // served again. UTC, as the store reads its rules' times.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    rule.setRuleCreationTime(now);
    kovo_ulong h;
    kovo_string* key;
    kval* value;
    QString error;
    KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(array), h, key, value) {
        (void)h;
        if (!error.isEmpty())
            continue;
        if (KV_IS_REFERENCE(value))
            value = KV_REFVAL(value);
        if (!key) {
            error = QStringLiteral("Invalid element key in page_cache_purge");
            continue;
        }
        const QString name = keyText(key);
        const QString badValue = QStringLiteral("Invalid element value for '%1' in page_cache_purge").arg(name);
        if (name == "application") {
            if (KV_IS_STRING(value))
                rule.setApplicationName(utf8(value));
            else
                error = badValue;
        } else if (name == "url") {
            if (KV_IS_STRING(value))
                rule.setUrl(QUrl(utf8(value), QUrl::TolerantMode));
            else
                error = badValue;
        } else if (name == "created_ago") {
            if (KV_IS_LONG(value) && KV_LVAL(value) >= 0)
                rule.setCreationTimeToPurge(now.addSecs(-qint64(KV_LVAL(value))));
            else
                error = badValue;
        } else if (name == "response_header" || name == "response_headers") {
            if (KV_IS_ARRAY(value))
                rule.setResponseHeadersRules(readHeaderConditions(value));
            else
                error = badValue;
        } else {
            error = QStringLiteral("Invalid element key '%1' in page_cache_purge").arg(name);
        }
    } KOVO_HASH_FOREACH_END();
    if (!error.isEmpty()) {
        KLOG(HCACHE, KDebug::KERROR) << error;
        RETURN_FALSE;
    }
    try {
        purgeRules->addRule(rule);
    } catch (const KException& e) {
        // Kept in memory and written with the next rule; this call failed.
        KLOG(HCACHE, KDebug::KERROR) << "page_cache_purge:" << e.what();
        RETURN_FALSE;
    }
    RETURN_TRUE;
}

const kovo_function_entry kovopagecache_functions[] = {
    KOVO_FE(page_cache_disable_caching, nullptr)
    KOVO_FE(page_cache_disable_compression, nullptr)
    KOVO_FE(page_cache_remove_cached_contents, nullptr)
    KOVO_FE(page_cache_remove_cached_contents_by_uri, nullptr)
    KOVO_FE(page_cache_remove_cached_contents_by_rule, nullptr)
    KOVO_FE(page_cache_remove_cached_contents_by_rules_ids, nullptr)
    KOVO_FE(page_cache_remove_all_cached_contents, nullptr)
    KOVO_FE(page_cache_purge, nullptr)
    KOVO_FE_END
};
