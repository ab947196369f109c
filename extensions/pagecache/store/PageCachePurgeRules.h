#ifndef PAGECACHEPURGERULES_H
#define PAGECACHEPURGERULES_H

#include "KDebug.h"
#include "KFileUtils.h"
#include "KovoServerInfo.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QRecursiveMutex>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <memory>

class KDeploymentInfo;

/// The purge rules of the node's page cache: pages of a URL, of URLs that
/// match a pattern, or by creation time, for one application or for all.
/// Kept in memory per process and shared through `pagecache_purge.db`,
/// which every process reloads when the file has changed.
///
/// A URL or pattern rule purges the pages stored before the rule was made;
/// a page stored again after it is served as usual, so a purge never
/// switches caching of a URL off for good.
class PageCachePurgeRules
{
public:
    class ReponseHeaderRule
    {
    public:
        ReponseHeaderRule() = default;
        ReponseHeaderRule(const QString& name, const QString& op, const QString& value)
            : _name(name), _op(op), _value(value)
        {
        }
        const QString& getName() const { return _name; }
        void setName(const QString& name) { _name = name; }
        const QString& getOp() const { return _op; }
        void setOp(const QString& op) { _op = op; }
        const QString& getValue() const { return _value; }
        void setValue(const QString& value) { _value = value; }

    private:
        QString _name;
        QString _op;
        QString _value;
    };

    class PurgeRule
    {
    public:
        const QDateTime& getRuleCreationTime() const { return _ruleCreationTime; }
        void setRuleCreationTime(const QDateTime& time) { _ruleCreationTime = time; }
        const QString& getApplicationName() const { return _applicationName; }
        void setApplicationName(const QString& name) { _applicationName = name; }
        qint64 getIdInDb() const { return _idInDb; }
        void setIdInDb(qint64 id) { _idInDb = id; }
        bool inDb() const { return _idInDb > 0; }
        const QList<ReponseHeaderRule>& getResponseHeadersRules() const { return _responseHeadersRules; }
        void setResponseHeadersRules(const QList<ReponseHeaderRule>& rules) { _responseHeadersRules = rules; }
        void addReponseHeaderRule(const ReponseHeaderRule& rule) { _responseHeadersRules.append(rule); }
        /// The normalised text of the URL; empty without one.
        QString getUrl() const;
        void setUrl(const QUrl& url) { _url = url; }
        const QRegularExpression& getRegex() const { return _regex; }
        /// The pattern must match a whole URL: its anchored form is made here, once.
        void setRegex(const QRegularExpression& regex)
        {
            _regex = regex;
            _wholeUrl = QRegularExpression(QRegularExpression::anchoredPattern(regex.pattern()), regex.patternOptions());
        }
        bool matchesWholeUrl(const QString& url) const { return _wholeUrl.match(url).hasMatch(); }
        const QDateTime& getCreationTimeToPurge() const { return _creationTimeToPurge; }
        void setCreationTimeToPurge(const QDateTime& time) { _creationTimeToPurge = time; }
        const QString& getName() const { return _name; }
        void setName(const QString& name) { _name = name; }

        /// Drops the default port of http (80) and https (443).
        static QString normalizeUrl(const QString& url);

    private:
        QDateTime _ruleCreationTime;
        QString _applicationName;
        qint64 _idInDb = -1;
        QList<ReponseHeaderRule> _responseHeadersRules;
        QUrl _url;
        QRegularExpression _regex;
        QRegularExpression _wholeUrl;
        QDateTime _creationTimeToPurge;
        QString _name;
    };

    PageCachePurgeRules(const KovoServerInfo& info, KDebug::StreamId log);
    ~PageCachePurgeRules();

    /// Keeps the rule and writes all rules to the database; throws KException
    /// after the tenth failed attempt (the rule stays in memory).
    void addRule(const PurgeRule& rule);
    void flushToDb();
    /// Reloads the rules when the database file changed, and the application
    /// names when the deployment information did.
    void refresh();
    void refreshRules();
    void refreshAppsNames();

    QSet<QString> getUrls(const QString& appName) const;
    QList<QRegularExpression> getUrlsRegexes(const QString& appName) const;
    /// Whether a page of this URL stored at `pageCreationTime` must not be
    /// served: a URL or pattern rule of the application (or a global one)
    /// made at or after that time. A rule without a creation time, or a
    /// page without one, counts as purged.
    bool isUrlPurged(const QString& url, int appId, const QDateTime& pageCreationTime = QDateTime()) const;
    /// True while no rule is held: nothing is purged then.
    bool isEmpty() const;
    /// The latest cut-off of the application's and the global rules; null
    /// when none has one.
    QDateTime getCreationTimeToPurge(const QString& appName) const;
    /// Pages created at or before the cut-off are purged.
    bool isCreationTimePurged(const QDateTime& creationTime, int appId) const;

    const QString& databaseFile() const { return _purgeRulesFilename; }
    QMap<QString, QList<PurgeRule>> rules() const;

private:
    QString appName(int appId) const;
    QList<const PurgeRule*> rulesFor(const QString& appName) const;
    void writeAll(class KDbConnection& connection, QList<PurgeRule*>& all);

    QMap<QString, QList<PurgeRule>> _appsRules;
    QString _purgeRulesFilename;
    QDateTime _lastPurgeRulesUpdate;
    // The database file's modification time (KFileUtils::modificationTime)
    // when it last led to no load: while it stays the same, so would the
    // comparison of its time.
    QByteArray _purgeRulesPath;
    qint64 _purgeRulesSeen = KFileUtils::NoFile;
    KovoServerInfo _ksInfo;
    mutable QRecursiveMutex _dataMutex;
    std::unique_ptr<KDeploymentInfo> _deploymentInfo;
    KDebug::StreamId _log;
};

#endif // PAGECACHEPURGERULES_H
