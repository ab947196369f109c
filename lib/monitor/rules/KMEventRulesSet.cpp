/*
 * Holds the rule lists of a rules file and answers for the one in use. load fills either _map,
 * keyed by application id, or _oldXmlRules, and the other methods first ask whether the latter is
 * set. setActiveAppId chooses the entry that rules returns, while the questions about tracing and
 * watched functions go through everySet and do not depend on that choice.
 */
#include "KMEventRulesSet.h"

#include "KException.h"
#include "KJSONRoot.h"
#include "KMEventRules.h"
#include "KMEventsConfiguration.h"
#include "MonitorLog.h"

KMEventRulesSet::KMEventRulesSet() : _selectedSet(-1) {}

KMEventRulesSet::~KMEventRulesSet()
{
    qDeleteAll(_map);
    _map.clear();
}

bool KMEventRulesSet::load(const QByteArray& content)
{
    kDebug2(MON_LOG) << "KMEventRulesSet::loadFromJson";
    const KJSONRoot document(content);
    bool isJson = true;
    KJSONElement root(nullptr);
    // Only the conversion to an element is guarded. A KException thrown later, such as by
    // arraySize for valid JSON that is no list, reaches the caller instead of sending the content
    // to the XML parser.
    try {
        root = document.toElement();
    } catch (const KException&) {
        isJson = false;
    }

    if (isJson) {
        root.arraySize(); // throws when it is no list
        // One walk along the list instead of an indexed lookup from its head per item.
        for (KJSONElement application = root.firstChild(); application.isOk(); application = root.nextChild()) {
            const qint32 appId = application.namedObject(QStringLiteral("app-id")).toInt();
            kDebug2(MON_LOG) << " * Loading rules for application:" << appId;
            std::unique_ptr<KMEventRules> rules(new KMEventRules());
            rules->loadFromJson(application.namedObject(QStringLiteral("rules")));
            // The first entry of an application counts.
            if (!_map.contains(appId))
                _map.insert(appId, rules.release());
        }
        return true;
    }

    kDebug1(MON_LOG) << "File content does not seems like a valid JSON. Attempting to use the XML format";
    // From here on the non-null pointer marks the set as old XML form, which makes setActiveAppId
    // and rules disregard application ids.
    _oldXmlRules.reset(new KMEventRules());
    return _oldXmlRules->loadFromXml(content);
}

qint32 KMEventRulesSet::setActiveAppId(qint32 appId)
{
    if (_oldXmlRules) {
        kDebug3(MON_LOG) << "KMEventRulesSet::setActiveAppId() : using old XML format - ignoring";
        return -1;
    }
    // With entries -1 and 7, asking for 7 selects and returns 7, while asking for 9 selects and
    // returns -1. Whether global rules exist is not tested here; rules does that.
    if (_map.contains(appId)) {
        _selectedSet = appId;
        return appId;
    }
    kDebugNotice(MON_LOG) << "Could not find appId:" << appId << "defaulting to global rules (appId=-1)";
    _selectedSet = -1;
    return -1;
}

KMEventRules& KMEventRulesSet::rules()
{
    if (_oldXmlRules)
        return *_oldXmlRules;
    if (!_map.contains(_selectedSet)) {
        kDebugWarning(MON_LOG) << "Could not find rules for application id" << _selectedSet << ", using globals";
        // The fallback is stored, so later calls go straight to the global rules until another
        // application is selected.
        _selectedSet = -1;
    }
    const auto it = _map.constFind(_selectedSet);
    if (it == _map.constEnd())
        throw KException("Could not find global rules");
    // The set keeps ownership; the reference is good only as long as the set lives.
    return **it;
}

QList<const KMEventRules*> KMEventRulesSet::everySet() const
{
    QList<const KMEventRules*> sets;
    if (_oldXmlRules)
        sets.append(_oldXmlRules.get());
    else
        for (const KMEventRules* rules : _map)
            sets.append(rules);
    return sets;
}

bool KMEventRulesSet::isTracingEnabled() const
{
    for (const KMEventRules* rules : everySet()) {
        if (rules->isTracingEnabled())
            return true;
    }
    return false;
}

bool KMEventRulesSet::hasPersistRule() const
{
    return _oldXmlRules ? false : isTracingEnabled();
}

QSet<QByteArray> KMEventRulesSet::watchedFunctions(QSet<QByteArray> KMEventsConfiguration::*watchList) const
{
    // The wrappers are installed once for all applications: every set counts,
    // whichever is selected.
    QSet<QByteArray> functions;
    for (const KMEventRules* rules : everySet()) {
        KMEventsConfiguration configuration;
        rules->extractEventsConfiguration(configuration);
        // The member pointer lets both getters share this walk. Names are gathered in a separate
        // set because extractEventsConfiguration overwrites the watch list each time.
        functions.unite(configuration.*watchList);
    }
    return functions;
}

QSet<QByteArray> KMEventRulesSet::getSlowFunctions() const
{
    return watchedFunctions(&KMEventsConfiguration::_functionSlowExecWatchList);
}

QSet<QByteArray> KMEventRulesSet::getErrorFunctions() const
{
    return watchedFunctions(&KMEventsConfiguration::_functionErrorWatchList);
}
