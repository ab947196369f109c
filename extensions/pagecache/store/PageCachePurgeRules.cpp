/*
 * Decides whether a stored page may still be served, by weighing its URL and storage time against
 * purge rules held in memory by application name; the empty name holds the global rules. refresh
 * loads the rules from a database file when its modification time moves on, and addRule puts one
 * rule in memory and writes the whole set back. Lookups never read the file, so rules made by
 * other processes count only after a refresh. One recursive mutex guards rules and application
 * names, because methods that hold it call others that take it again.
 */
#include "PageCachePurgeRules.h"

#include "KDbConnection.h"
#include "KDbConnectionPtr.h"
#include "KDbTransaction.h"
#include "KDeploymentInfo.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KSafeSqlQuery.h"
#include "KovoDB.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QMutexLocker>
#include <QtSql/QSqlDatabase>

namespace {

// Qt's connection names are process-wide. Loading and writing each use their own, so the removal
// at the end of one never hits the connection of the other.
const QString RefreshConnection = QStringLiteral("PageCachePurgeRules::refresh");
const QString FlushConnection = QStringLiteral("PageCachePurgeRules::flushToDb");
// What a time that is not set is stored as (an invalid time as unsigned seconds).
const quint32 NoTime = 0xFFFFFFFFu;

// Fractions of a second are lost here: a time of 100.9 s is stored as 100. This is why the purge
// checks compare whole seconds.
quint32 toSeconds(const QDateTime& time)
{
    return time.isValid() ? quint32(time.toSecsSinceEpoch()) : NoTime;
}

// Read as UTC: the request path weighs every rule's times on each request,
// and each use of a local time has the C library look at the zone again.
QDateTime fromSeconds(const QVariant& value)
{
    const quint32 secs = quint32(value.toULongLong());
    return secs == NoTime ? QDateTime() : QDateTime::fromSecsSinceEpoch(qint64(secs), Qt::UTC);
}

// Gives the 20 raw digest bytes of the UTF-8 text, not their hex form.
QByteArray sha1(const QString& text)
{
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1);
}

// Removes the named Qt connection when the operation ends, however it ends.
class ConnectionName
{
public:
    explicit ConnectionName(const QString& name) : _name(name) {}
    ~ConnectionName()
    {
        if (QSqlDatabase::contains(_name))
            QSqlDatabase::removeDatabase(_name);
    }

private:
    QString _name;
};

} // namespace

QString PageCachePurgeRules::PurgeRule::getUrl() const
{
    return _url.isEmpty() ? QString() : normalizeUrl(_url.toString());
}

QString PageCachePurgeRules::PurgeRule::normalizeUrl(const QString& url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    if ((parsed.scheme() == QLatin1String("http") && parsed.port() == 80)
        || (parsed.scheme() == QLatin1String("https") && parsed.port() == 443))
        return parsed.toString(QUrl::RemovePort);
    return parsed.toString();
}

// Loads no rules: the object holds none until the first refresh or addRule. _ksInfo is declared
// before _deploymentInfo and so is already built when it is passed on.
PageCachePurgeRules::PageCachePurgeRules(const KovoServerInfo& info, KDebug::StreamId log)
    : _ksInfo(info),
      _deploymentInfo(new KDeploymentInfo(_ksInfo, log, QStringLiteral("PageCachePurgeRules"))),
      _log(log)
{
    _purgeRulesFilename =
        _ksInfo.getDbDir() + QLatin1Char('/') + KovoDB::getSqliteDbFileName(KovoDB::PAGECACHE_PURGE_RULES);
    _purgeRulesPath = QFile::encodeName(_purgeRulesFilename);
}

PageCachePurgeRules::~PageCachePurgeRules() = default;

void PageCachePurgeRules::addRule(const PurgeRule& rule)
{
    QMutexLocker lock(&_dataMutex);
    // A rule for all applications has an empty application name and lands under the empty key,
    // where rulesFor looks for it.
    _appsRules[rule.getApplicationName()].append(rule);
    flushToDb();
}

void PageCachePurgeRules::flushToDb()
{
    QMutexLocker lock(&_dataMutex);
    // These pointers lead into the lists of _appsRules, so that writeAll can put new ids into the
    // rules themselves. They stay good only while the lock is held and no list is changed.
    QList<PurgeRule*> all;
    for (auto it = _appsRules.begin(); it != _appsRules.end(); ++it)
        for (PurgeRule& rule : it.value())
            all.append(&rule);

    // Declared before the connection, so it is destroyed after it: Qt wants a connection unused by
    // the time its name is removed.
    ConnectionName name(FlushConnection);
    KDbConnectionPtr connection(new KDbConnection(KovoDB::get(KovoDB::PAGECACHE_PURGE_RULES, FlushConnection, _ksInfo)),
                                false);
    KDbTransaction::run(
        connection.Get(), 10, [&] { writeAll(*connection.Get(), all); },
        [this](const KException& e) { KLOG(_log, KDebug::KERROR) << "Commit error:" << e.what(); });
}

// Writes the rule rows first, because the rows of the other tables carry the rule's id and a new
// rule gets its id only from its own insert. The rules in `all` are changed on the way: each new
// one leaves with its id set.
void PageCachePurgeRules::writeAll(KDbConnection& connection, QList<PurgeRule*>& all)
{
    KSafeSqlQuery query(connection.getDatabase(), true);
    query.prepare(QStringLiteral("REPLACE INTO pagecache_purge_rules (id, name, rule_creation_time, application_name) "
                                 "VALUES (:id, :name, :rule_creation_time, :application_name)"));
    for (PurgeRule* rule : all) {
        // A null id lets the database choose one; a rule that has an id, say 7, replaces row 7
        // instead of adding a second one.
        query.bindValue(QStringLiteral(":id"), rule->inDb() ? QVariant(rule->getIdInDb()) : QVariant(QVariant::LongLong));
        query.bindValue(QStringLiteral(":name"), rule->getName());
        query.bindValue(QStringLiteral(":rule_creation_time"), toSeconds(rule->getRuleCreationTime()));
        query.bindValue(QStringLiteral(":application_name"), rule->getApplicationName());
        query.exec();
        // Must be read before the next exec, as lastInsertId speaks of the latest insert only.
        if (!rule->inDb())
            rule->setIdInDb(query.lastInsertId().toLongLong());
    }
    // A URL and a pattern are each one text with its SHA-1 beside it.
    auto writeHashed = [&](const QString& table, const QString& column, QString (*textOf)(const PurgeRule&)) {
        // With "url" as the column, the statement has the columns url and url_hash and the
        // placeholders :url and :url_hash, the same names that are bound below.
        query.prepare(QStringLiteral("REPLACE INTO %1 (id, rule_id, %2, %2_hash) VALUES (NULL, :rule_id, :%2, :%2_hash)")
                          .arg(table, column));
        for (PurgeRule* rule : all) {
            const QString text = textOf(*rule);
            // A rule need not have a URL or a pattern. No row is written for a part that is not
            // set, and loading then leaves that part empty.
            if (text.isEmpty())
                continue;
            query.bindValue(QStringLiteral(":rule_id"), rule->getIdInDb());
            query.bindValue(QLatin1Char(':') + column, text);
            query.bindValue(QLatin1Char(':') + column + QLatin1String("_hash"), sha1(text));
            query.exec();
        }
    };
    writeHashed(QStringLiteral("pagecache_purge_urls"), QStringLiteral("url"),
                [](const PurgeRule& rule) { return rule.getUrl(); });
    writeHashed(QStringLiteral("pagecache_purge_urls_regexes"), QStringLiteral("regex"),
                [](const PurgeRule& rule) { return rule.getRegex().pattern(); });
    query.prepare(QStringLiteral("REPLACE INTO pagecache_purge_creation_time (id, rule_id, creation_time) "
                                 "VALUES (NULL, :rule_id, :creation_time)"));
    for (PurgeRule* rule : all) {
        // Without a cut-off there is no row, so the rule comes back from a load with a null time
        // and getCreationTimeToPurge passes over it.
        if (rule->getCreationTimeToPurge().isNull())
            continue;
        query.bindValue(QStringLiteral(":rule_id"), rule->getIdInDb());
        query.bindValue(QStringLiteral(":creation_time"), toSeconds(rule->getCreationTimeToPurge()));
        query.exec();
    }
    query.prepare(QStringLiteral("REPLACE INTO pagecache_purge_response_headers (id, rule_id, name, op, value) "
                                 "VALUES (NULL, :rule_id, :name, :op, :value)"));
    for (PurgeRule* rule : all) {
        for (const ReponseHeaderRule& header : rule->getResponseHeadersRules()) {
            query.bindValue(QStringLiteral(":rule_id"), rule->getIdInDb());
            query.bindValue(QStringLiteral(":name"), header.getName());
            query.bindValue(QStringLiteral(":op"), header.getOp());
            query.bindValue(QStringLiteral(":value"), header.getValue());
            query.exec();
        }
    }
}

void PageCachePurgeRules::refresh()
{
    // Held across both steps, so that no lookup runs between the new rules and the old application
    // names.
    QMutexLocker lock(&_dataMutex);
    refreshRules();
    refreshAppsNames();
}

void PageCachePurgeRules::refreshRules()
{
    QMutexLocker lock(&_dataMutex);
    // A missing file has no stamp either: every refresh then loads.
    const qint64 now = KFileUtils::modificationTime(_purgeRulesPath.constData());
    if (now != KFileUtils::NoFile && now == _purgeRulesSeen)
        return;
    const QDateTime modified = QFileInfo(_purgeRulesFilename).lastModified();
    // The stamp is not the one seen last, but the file is no newer than at the last load. The
    // stamp is noted, so that the next call can return at the first check.
    if (!_lastPurgeRulesUpdate.isNull() && modified.isValid() && !(_lastPurgeRulesUpdate < modified)) {
        _purgeRulesSeen = now;
        return;
    }
    // A load that fails is tried again only once the file changes again.
    _purgeRulesSeen = modified.isValid() ? now : KFileUtils::NoFile;
    // Taken before the tables are read: a write that lands during the load gives the file a later
    // time, and a later refresh loads again.
    _lastPurgeRulesUpdate = modified;

    ConnectionName name(RefreshConnection);
    try {
        // Filled apart from _appsRules and keyed by rule id, which is how the rows of the other
        // tables find their rule. If a query throws, the rules held so far stay in force.
        QMap<qint64, PurgeRule> loaded;
        {
            // The query lives in an inner block so that it is gone before ConnectionName removes
            // the connection.
            KSafeSqlQuery query(KovoDB::get(KovoDB::PAGECACHE_PURGE_RULES, RefreshConnection, _ksInfo), true);
            // Values are taken by position, so the order of the table's columns matters: id, name,
            // creation time, application name. In the other tables position 1 is the rule id.
            query.exec(QStringLiteral("SELECT * FROM pagecache_purge_rules"));
            while (query.next()) {
                PurgeRule rule;
                rule.setIdInDb(query.value(0).toLongLong());
                rule.setName(query.value(1).toString());
                rule.setRuleCreationTime(fromSeconds(query.value(2)));
                rule.setApplicationName(query.value(3).toString());
                loaded.insert(rule.getIdInDb(), rule);
            }
            query.exec(QStringLiteral("SELECT * FROM pagecache_purge_urls"));
            while (query.next()) {
                auto it = loaded.find(query.value(1).toLongLong());
                // Rows whose rule does not exist are skipped. If a rule has several URL rows the
                // last one read wins, whereas response header rows add up.
                if (it != loaded.end())
                    it->setUrl(QUrl(query.value(2).toString(), QUrl::TolerantMode));
            }
            query.exec(QStringLiteral("SELECT * FROM pagecache_purge_urls_regexes"));
            while (query.next()) {
                auto it = loaded.find(query.value(1).toLongLong());
                if (it != loaded.end())
                    it->setRegex(QRegularExpression(query.value(2).toString()));
            }
            query.exec(QStringLiteral("SELECT * FROM pagecache_purge_creation_time"));
            while (query.next()) {
                auto it = loaded.find(query.value(1).toLongLong());
                if (it != loaded.end())
                    it->setCreationTimeToPurge(fromSeconds(query.value(2)));
            }
            query.exec(QStringLiteral("SELECT * FROM pagecache_purge_response_headers"));
            while (query.next()) {
                auto it = loaded.find(query.value(1).toLongLong());
                if (it != loaded.end())
                    it->addReponseHeaderRule(ReponseHeaderRule(query.value(2).toString(), query.value(3).toString(),
                                                               query.value(4).toString()));
            }
        }
        QMap<QString, QList<PurgeRule>> byApp;
        for (const PurgeRule& rule : loaded)
            byApp[rule.getApplicationName()].append(rule);
        // Replaces the whole set at once, so rules deleted from the file vanish here too, and an
        // empty table makes isEmpty true.
        _appsRules = byApp;
    } catch (const KException& e) {
        KLOG(_log, KDebug::KERROR) << "PageCachePurgeRules::refreshRules:" << e.what();
    }
}

void PageCachePurgeRules::refreshAppsNames()
{
    QMutexLocker lock(&_dataMutex);
    _deploymentInfo->update();
}

// Lists the application's own rules first, then the global ones. The caller must hold the mutex
// for as long as it uses the pointers, since a refresh replaces the lists they lead into.
QList<const PageCachePurgeRules::PurgeRule*> PageCachePurgeRules::rulesFor(const QString& appName) const
{
    QList<const PurgeRule*> out;
    auto add = [&](const QString& name) {
        const auto it = _appsRules.constFind(name);
        if (it != _appsRules.constEnd())
            for (const PurgeRule& rule : it.value())
                out.append(&rule);
    };
    add(appName);
    // An empty name has already fetched the global rules; adding them again would list each one
    // twice.
    if (!appName.isEmpty())
        add(QString());
    return out;
}

QSet<QString> PageCachePurgeRules::getUrls(const QString& appName) const
{
    QMutexLocker lock(&_dataMutex);
    QSet<QString> urls;
    for (const PurgeRule* rule : rulesFor(appName)) {
        const QString url = rule->getUrl();
        if (!url.isEmpty())
            urls.insert(url);
    }
    return urls;
}

QList<QRegularExpression> PageCachePurgeRules::getUrlsRegexes(const QString& appName) const
{
    QMutexLocker lock(&_dataMutex);
    QList<QRegularExpression> out;
    for (const PurgeRule* rule : rulesFor(appName))
        if (!rule->getRegex().pattern().isEmpty())
            out.append(rule->getRegex());
    return out;
}

QString PageCachePurgeRules::appName(int appId) const
{
    // An id of 0 or below gives the empty name, which leaves only the global rules to apply.
    return appId > 0 ? _deploymentInfo->getAppInfoById(appId).name : QString();
}

bool PageCachePurgeRules::isEmpty() const
{
    // Counts the rules of all applications: false does not mean that a given application has one.
    QMutexLocker lock(&_dataMutex);
    return _appsRules.isEmpty();
}

bool PageCachePurgeRules::isUrlPurged(const QString& url, int appId, const QDateTime& pageCreationTime) const
{
    // Spares the parsing of the URL on requests made while there are no rules.
    if (isEmpty())
        return false;
    const QString normalized = PurgeRule::normalizeUrl(url);
    QMutexLocker lock(&_dataMutex);
    const QString name = appName(appId);
    // Only rules made at or after the page was stored count: the page a purge
    // was meant for is dropped, the one stored after it is served.
    // Whole seconds, as the database keeps the rule's time.
    auto applies = [&](const PurgeRule& rule) {
        // A rule made at 100.2 s covers a page stored at 100.9 s, as both count as 100; a page
        // stored at 101.0 s is served.
        return !rule.getRuleCreationTime().isValid() || !pageCreationTime.isValid()
               || rule.getRuleCreationTime().toSecsSinceEpoch() >= pageCreationTime.toSecsSinceEpoch();
    };
    for (const PurgeRule* rule : rulesFor(name)) {
        if (!applies(*rule))
            continue;
        const QString ruleUrl = rule->getUrl();
        if (!ruleUrl.isEmpty() && ruleUrl == normalized)
            return true;
        // The test for an empty pattern is needed: without setRegex the whole-URL expression is a
        // default one, and an empty expression matches any text.
        if (!rule->getRegex().pattern().isEmpty() && rule->matchesWholeUrl(normalized))
            return true;
    }
    return false;
}

QDateTime PageCachePurgeRules::getCreationTimeToPurge(const QString& appName) const
{
    QMutexLocker lock(&_dataMutex);
    QDateTime latest;
    for (const PurgeRule* rule : rulesFor(appName)) {
        const QDateTime& cut = rule->getCreationTimeToPurge();
        // The latest cut-off includes the earlier ones: with 100 s for the application and 200 s
        // globally, the result is 200 s.
        if (cut.isValid() && (!latest.isValid() || cut > latest))
            latest = cut;
    }
    return latest;
}

bool PageCachePurgeRules::isCreationTimePurged(const QDateTime& creationTime, int appId) const
{
    QMutexLocker lock(&_dataMutex);
    if (_appsRules.isEmpty())
        return false;
    const QDateTime cut = getCreationTimeToPurge(appName(appId));
    // A page stored in the same second as the cut-off is purged. A page without a creation time is
    // kept here, unlike in isUrlPurged, where it counts as older than any rule.
    return cut.isValid() && creationTime.isValid() && creationTime.toSecsSinceEpoch() <= cut.toSecsSinceEpoch();
}

QMap<QString, QList<PageCachePurgeRules::PurgeRule>> PageCachePurgeRules::rules() const
{
    QMutexLocker lock(&_dataMutex);
    // Hands out a copy, so the caller can go through it without the lock while a refresh replaces
    // the original.
    return _appsRules;
}
