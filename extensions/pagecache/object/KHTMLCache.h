#ifndef KHTMLCACHE_H
#define KHTMLCACHE_H

#include "KConditionParser.h"
#include "PageCacheStoredItem.h"

#include <QtCore/QByteArray>
#include <QtCore/QCache>
#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <list>
#include <sys/types.h>

class KCacheCleaner;
class KDiskStorage;

/// The page cache of one PHP process: the rules of pagecache_rules.xml in
/// matching order with a bounded match cache, and the pages in the disk
/// store (a plain copy under the key, a gzip copy under key ".z"). It also
/// forks the cache cleaner and stops it again.
class KHTMLCache
{
public:
    static KHTMLCache* instance();
    /// Destroys the instance; the storage engine goes with shutdown() only.
    static void free();

    bool init(const char* savePath, unsigned dirDepth, const char* dependencies_file, int cleaner_freq,
              bool multiProcessCleaner, int maxCachedRules, bool startCleaner);
    bool validateSchema(const char* dependencies_file);
    const QString& getLastError() const { return _lastError; }

    /// The rule that governs the URL (owned by the match cache, valid for the
    /// current request), or null when the URL is not to be cached.
    KCacheRule* getOrderedMatchingRuleForUrl(const QByteArray& key);

    bool storeEntry(const QByteArray& rule_ns, const QByteArray& key, const QByteArray& requestUrl, const char* output,
                    unsigned output_len, quint32 status_code, std::list<QByteArray> headers, unsigned ttl,
                    bool compress, bool outputIsCompressed);
    void fetchEntry(const QByteArray& rule_ns, const QByteArray& key, PageCacheStoredItem* entry);
    void fetchCompressedEntry(const QByteArray& rule_ns, const QByteArray& key, PageCacheStoredItem* entry);
    unsigned lastModifiedTime(const QByteArray& rule_ns, const QByteArray& key);
    bool contains(const QByteArray& rule_ns, const QByteArray& key, bool considerExpiration);

    bool clearSpecificKey(const QByteArray& rule_ns, const QByteArray& key);
    bool clear(const QByteArray& rule_ns);
    bool clearByRuleId(size_t ruleId);
    bool clearByRuleName(const char* ruleName);
    bool clear(const QByteArray& ruleName, const QByteArray& uri);

    bool responseCodeShouldCache(int responseCode, int appId);
    bool responseHeadersShouldCache(const std::list<QByteArray>& headersWithValue, int appId);
    /// The date of a request header (RFC 1123, RFC 850 or asctime form), in UTC.
    static QDateTime resolveTimeFromHeader(const char* header);
    /// When a stored copy was made, in seconds since the epoch. The copy
    /// keeps that time as local time without its zone. The zone it was
    /// written in is one that two of three readings agree on: the copy's
    /// Last-Modified line (UTC, written just before it when the cache wrote
    /// it, a script's own otherwise), `expiryLessLifetime` (the copy's expiry
    /// less the rule's lifetime: the time it was stored while the lifetime
    /// stays the same) and this process's zone (both passes of an hour the
    /// clock repeats; the line and the expiry each agreeing with the zone
    /// on another pass is no agreement); else the latest time that has come
    /// of those readings. The zone is read only when the line and the
    /// expiry disagree, and then once.
    /// A copy without a time, or with none of these, gives
    /// `expiryLessLifetime`.
    static qint64 creationTimeOf(const PageCacheStoredItem& copy, qint64 expiryLessLifetime);

    void startCacheCleaner(int frequency, bool multiProcessCleaner, const QString& installDir);
    bool shutdown();

    static void registerPHPEvaluators();
    static void unregisterPHPEvaluators();
    static bool rulesSorterFunc(const KCacheRule& r1, const KCacheRule& r2);

    /// The namespace of a rule's pages: the MD5 of its rule key.
    static QByteArray ruleNamespace(const KCacheRule& rule);

    KDiskStorage* storage() const { return _cache; }
    const QList<KCacheRule>& rulesList() const { return _rulesList; }
    int matchCacheCapacity() const { return _rulesMatchCache.maxCost(); }
    bool matchCacheHolds(const QByteArray& key) const { return _rulesMatchCache.contains(key); }

    static pid_t cacheCleanerPid;
    static pid_t apacheParentPid;

private:
    KHTMLCache();
    ~KHTMLCache();
    KHTMLCache(const KHTMLCache&) = delete;
    KHTMLCache& operator=(const KHTMLCache&) = delete;

    KCacheRule* cacheRule(const QByteArray& key, const KCacheRule& rule);
    KCacheRule* cacheNoCache(const QByteArray& key);
    bool clearRuleNamespace(const KCacheRule* rule);
    void fetch(const QByteArray& rule_ns, const QByteArray& key, PageCacheStoredItem* entry);

    KConditionParser _conditionParser;
    KCacheRuleHash* _rulesHash;
    PageCacheResponseRuleHash* _responseRulesHash;
    QList<KCacheRule> _rulesList;
    QCache<QByteArray, KCacheRule> _rulesMatchCache;
    // The pattern rules' host and path patterns, compiled once each.
    QHash<QString, QRegularExpression> _urlPatterns;
    const QRegularExpression& urlPattern(const QString& pattern, bool caseInsensitive);
    QSet<QByteArray> _cachingBlacklist;
    static KHTMLCache* _instance;
    // Kept across free() and init(): only shutdown() deletes it.
    static KDiskStorage* _cache;
    KCacheCleaner* _cacheCleaner;
    QString _lastError;
};

#endif // KHTMLCACHE_H
