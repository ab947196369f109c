#ifndef KMEVENTRULESSETMGR_H
#define KMEVENTRULESSETMGR_H

#include "KMEventRulesSet.h"

#include <QtCore/QByteArray>
#include <QtCore/QSet>

class KMEventRules;

/// The process's monitor rules, loaded from the rules file. A reload releases
/// the manager and loads into a new one, so it always starts empty. Used from
/// one thread; takes no lock.
class KMEventRulesSetMgr
{
public:
    static KMEventRulesSetMgr* get();
    static void release();

    /// Reads the rules file unless already loaded (or `force`); throws
    /// KException when the file cannot be opened.
    void loadRulesFromFile(const QByteArray& fileName, bool force);
    bool isLoaded() const { return _loaded; }

    qint32 selectAppId(qint32 appId) { return _rulesSet.setActiveAppId(appId); }
    KMEventRules& rules() { return _rulesSet.rules(); }
    bool isTracingEnabled() const { return _rulesSet.isTracingEnabled(); }
    bool hasPersistRule() const { return _rulesSet.hasPersistRule(); }
    QSet<QByteArray> getSlowFunctions() const { return _rulesSet.getSlowFunctions(); }
    QSet<QByteArray> getErrorFunctions() const { return _rulesSet.getErrorFunctions(); }
    const KMEventRulesSet& rulesSet() const { return _rulesSet; }

    virtual ~KMEventRulesSetMgr();

private:
    KMEventRulesSetMgr();
    KMEventRulesSetMgr(const KMEventRulesSetMgr&) = delete;
    KMEventRulesSetMgr& operator=(const KMEventRulesSetMgr&) = delete;

    static KMEventRulesSetMgr* _s_instance;
    KMEventRulesSet _rulesSet;
    bool _loaded;
};

#endif // KMEVENTRULESSETMGR_H
