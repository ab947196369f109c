#ifndef KCACHERULE_H
#define KCACHERULE_H

#include "KConditionSet.h"
#include "KUrl.h"

#include <QtCore/QList>
#include <QtCore/QRegularExpression>
#include <QtCore/QSharedData>
#include <QtCore/QString>

/// The shared part of a cache rule (copied when a copy is changed).
class KCacheRuleData : public QSharedData
{
public:
    QList<KConditionSet> cachingConditions;
    KConditionSet splitByConditions;
    quint32 lifetime = 0;
    bool valid = false;
    bool explicitNoCache = false;
    bool sessionDependentCaching = false;
    bool sessionDependentSplitBy = false;
    bool compress = true;
    bool enable = true;
    int appId = -1;
};

/// A page-cache request rule: for one URL or URL pattern, whether, how long
/// and in how many variants a page may be cached. A value type.
class KCacheRule
{
public:
    KCacheRule();

    void setLifetime(quint32 lifetime) { _d->lifetime = lifetime; }
    quint32 getLifetime() const { return _d->lifetime; }
    void setId(quint64 id) { _id = id; }
    quint64 getId() const { return _id; }
    void setName(const QString& name) { _name = name; }
    const QString& getName() const { return _name; }
    void setCompression(bool on) { _d->compress = on; }
    bool compress() const { return _d->compress; }
    void setEnable(bool on) { _d->enable = on; }
    bool enable() const { return _d->enable; }
    void setAppId(int appId) { _d->appId = appId; }
    int getAppId() const { return _d->appId; }
    void setUrl(const KUrl& url) { _url = url; }
    const KUrl& getUrl() const { return _url; }
    void setRegexp(const QRegularExpression& rx) { _regexp = rx; }
    const QRegularExpression& getRegexp() const { return _regexp; }
    bool caseInsensitive() const { return _regexp.patternOptions() & QRegularExpression::CaseInsensitiveOption; }
    void setPriority(int priority) { _priority = priority; }
    int getPriority() const { return _priority; }
    void setValid(bool valid) { _d->valid = valid; }
    bool isValid() const { return _d->valid; }
    void setExplicitNoCache(bool noCache) { _d->explicitNoCache = noCache; }
    bool explicitNoCache() const { return _d->explicitNoCache; }
    const QList<KConditionSet>& getCachingConditions() const { return _d->cachingConditions; }

    void addConditionSet(const KConditionSet& set);
    /// Takes the condition into the last caching set (a new set when none).
    void addConditionToLastSet(KCondition* condition);
    /// Takes the condition into the split-by set.
    void addSplitByCondition(KCondition* condition);

    /// Before the session starts: a set that tests _SESSION is skipped.
    bool passPreSession() const;
    bool passPostSession() const;
    bool sessionDependentCaching() const { return _d->sessionDependentCaching; }
    bool sessionDependentSplitBy() const { return _d->sessionDependentSplitBy; }
    QByteArray splitByString() const { return _d->splitByConditions.valueString(); }

private:
    QSharedDataPointer<KCacheRuleData> _d;
    KUrl _url;
    quint64 _id = 0;
    QString _name;
    QRegularExpression _regexp;
    int _priority = -1;
};

#endif // KCACHERULE_H
