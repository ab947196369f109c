/*
 * Loads the rules of one application, runs them against events and derives from them what has to
 * be detected. Both loaders build each rule under a unique_ptr and pass it to add, which files it
 * under its event type and in _allRules. execute then looks only at the list of the current
 * event's type, in load order. extractEventsConfiguration goes the other way: it reads the
 * operands inside the rules' conditions and reduces them to thresholds, watch lists and switches
 * in a KMEventsConfiguration.
 */
#include "KMEventRules.h"

#include "KException.h"
#include "KJSONElement.h"
#include "KMEventRule.h"
#include "KMEventRuleCondNumber.h"
#include "KMEventRuleCondString.h"
#include "KMEventsConfiguration.h"
#include "KMEventsReport.h"
#include "KXmlNestingCheck.h"
#include "MonitorLog.h"

#include <QtCore/QSet>
#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>
#include <QtXml/QDomNodeList>

#include <memory>

namespace {

// Thresholds: the smallest operand wins, where 0 means "none yet".
void takeSmallest(qint64& threshold, qint64 operand)
{
    // Operands 500, 200 and 800 in turn take the threshold from 0 to 500, then to 200, and leave
    // it there. Without the test for 0, no positive operand could replace the starting value.
    if (threshold == 0 || operand < threshold)
        threshold = operand;
}

// Operands are read by the value a condition tests, whatever its operation;
// a condition of the other kind (a string test on a number value) gives none.
bool numberOperand(const KMEventRuleCondition* condition, qint64& operand)
{
    // The class of the condition decides, not its operation name. When the cast fails, operand
    // keeps its former value, so callers must look at the result before they use it.
    const KMEventRuleCondNumber* number = dynamic_cast<const KMEventRuleCondNumber*>(condition);
    if (!number)
        return false;
    operand = number->getMatchData();
    return true;
}

// Splits a string operand such as "foo|bar" into the names foo and bar. Whitespace is trimmed at
// the two ends of the whole operand only, and the set merges names that several conditions repeat.
void addFunctionNames(const KMEventRuleCondition* condition, QSet<QByteArray>& names)
{
    const KMEventRuleCondString* string = dynamic_cast<const KMEventRuleCondString*>(condition);
    if (!string)
        return;
    for (const QByteArray& name : string->getMatchData().trimmed().split('|'))
        names.insert(name);
}

} // namespace

KMEventRules::~KMEventRules()
{
    // Each rule is in two lists, but only _allRules is used for deletion; the lists per type hold
    // the same pointers and are merely emptied, since deleting through both would free a rule
    // twice.
    qDeleteAll(_allRules);
    _allRules.clear();
    for (List_t& list : _eventRules)
        list.clear();
}

// Takes ownership of the rule. Its event type is used as an array index without a check here, so
// it must already be in range.
void KMEventRules::add(KMEventRule* rule)
{
    _eventRules[rule->getEventType()].append(rule);
    _allRules.append(rule);
}

bool KMEventRules::loadFromJson(const KJSONElement& rules)
{
    kDebug2(MON_LOG) << "KMEventRules::loadFromJson";
    bool allLoaded = true;
    // One walk along the list: an indexed lookup starts from its head each
    // time, which makes a large rules file quadratic to load.
    rules.arraySize(); // throws when it is no list
    KJSONElement walker = rules;
    int i = 0;
    // The index advances in the loop header, so it also counts entries that were dropped, and the
    // number in the log is the entry's place in the array.
    for (KJSONElement item = walker.firstChild(); item.isOk(); item = walker.nextChild(), ++i) {
        // The try block sits inside the loop so that one bad rule costs only itself; the
        // unique_ptr frees the half-loaded rule when an exception leaves the block.
        try {
            std::unique_ptr<KMEventRule> rule(new KMEventRule());
            rule->loadFromJson(item);
            // Has to come before add, which indexes _eventRules with this type. The upper bound is
            // exclusive, as NUM_OF_EVENT_TYPES is the size of that array.
            if (rule->getEventType() < KMonitorDefines::FIRST_EVENT_TYPE ||
                rule->getEventType() >= KMonitorDefines::NUM_OF_EVENT_TYPES)
                throw KException(QStringLiteral("KMEventRules::loadFromJson() : error while loading rules from JSON "
                                                "file. eventType out-of-bounds (%1)")
                                     .arg(static_cast<int>(rule->getEventType())));
            add(rule.release());
        } catch (const KException& e) {
            kDebugError(MON_LOG) << "Load Rules from JSON Error-> faild to load Rule: " << i << ". Reason: "
                                 << e.what();
            allLoaded = false;
        }
    }
    return allLoaded;
}

bool KMEventRules::loadFromXml(const QByteArray& xml)
{
    kDebug1(MON_LOG) << "KMEventRules::loadFromXml";
    QDomDocument document;
    QString errorMessage;
    int errorLine = 0;
    // Rules come from the GUI: the DOM sees them only when the check lets them through.
    if (KXmlNestingCheck::check(xml, &errorMessage, &errorLine) != KXmlNestingCheck::Readable ||
        !document.setContent(xml, true, &errorMessage, &errorLine))
        throw KException(QStringLiteral("Failed to parse Event Rules XML. Error: %1; Line: %2")
                             .arg(errorMessage, QString::number(errorLine)));

    bool allLoaded = true;
    // Ids seen so far in this document. An id is entered only once its rule has loaded, so a rule
    // that failed does not block a later one with the same id; of two good rules with one id, the
    // first stays.
    QSet<RuleId_t> ids;
    const QDomElement rulesElement = document.firstChildElement(QStringLiteral("rules"));
    const QDomNodeList list = rulesElement.elementsByTagName(QStringLiteral("rule"));
    for (int i = 0; i < list.size(); ++i) {
        try {
            std::unique_ptr<KMEventRule> rule(new KMEventRule());
            rule->loadFromXml(list.at(i).toElement());
            if (ids.contains(rule->getId()))
                throw KException(QStringLiteral("Load Rules from XML Error: Rule Id already exists for Rule: %1")
                                     .arg(QString::fromLocal8Bit(rule->getName())));
            ids.insert(rule->getId());
            add(rule.release());
        } catch (const KException& e) {
            kDebugError(MON_LOG) << "Load Rules from XML Error-> faild to load Rule: " << i << ". Reason: "
                                 << e.what();
            allLoaded = false;
        }
    }
    return allLoaded;
}

bool KMEventRules::execute(KMEventsReport* eventsReport) const
{
    KMEvent& event = eventsReport->getCurrentEvent();
    // A rule id other than -1 means that the event has been matched before; the call then reports
    // success without running a rule again.
    if (event.getMatchedRuleId() != -1)
        return true;

    const KMonitorDefines::EVENT_TYPES_t type = event.getEventType();
    kDebug3(MON_LOG) << "KMEventRules::execute-> Executing rule for event handler type:" << static_cast<int>(type);
    // The range tests must stand before isEmpty, because || evaluates from left to right and the
    // last operand indexes the array with type.
    if (type < KMonitorDefines::FIRST_EVENT_TYPE || type >= KMonitorDefines::NUM_OF_EVENT_TYPES ||
        _eventRules[type].isEmpty()) {
        kDebug1(MON_LOG) << "No Rule for event-type:" << KMonitorDefines::lookupForEventType(type);
        return false;
    }

    // An empty name puts no limit on the rules. Otherwise only rules of exactly that name are
    // tried, and a disabled one is still passed over.
    const QByteArray& forcedName = event.getForceRuleName();
    for (const KMEventRule* rule : _eventRules[type]) {
        if (!forcedName.isEmpty() && forcedName != rule->getName())
            continue;
        if (!rule->isEnabled())
            continue;
        // Only a matching rule that is also a breaking one ends the walk. After a match by a
        // non-breaking rule the later rules still get their turn, and if none of them breaks, the
        // result is false; false therefore does not mean that no rule matched.
        if (rule->execute(eventsReport) && rule->isBreakingRule())
            return true;
    }
    return false;
}

// Thresholds and the two function watch lists are overwritten, while switches are only turned on
// here, so a configuration that was used before keeps its earlier switches. watchedFunctions
// passes a new object for each rule set.
void KMEventRules::extractEventsConfiguration(KMEventsConfiguration& configuration) const
{
    // Custom rule names, and whether any enabled rule asks for a trace.
    bool tracing = false;
    for (int type = 0; type < KMonitorDefines::NUM_OF_EVENT_TYPES && !tracing; ++type) {
        for (const KMEventRule* rule : _eventRules[type]) {
            if (!rule->isEnabled())
                continue;
            if (type == KMonitorDefines::ET_CUSTOM)
                configuration.addCustomEventRuleName(rule->getName());
            if (rule->hasTracingAction())
                tracing = true;
        }
    }

    // Custom and daemon-side types are on whenever the application has rules of them.
    if (!_eventRules[KMonitorDefines::ET_CUSTOM].isEmpty())
        configuration.setCustomEnabled();
    for (int type = KMonitorDefines::ET_LAST_MONITOR_EVENTS; type < KMonitorDefines::NUM_OF_EVENT_TYPES; ++type) {
        if (!_eventRules[type].isEmpty())
            configuration.setGenericEventEnabled(static_cast<KMonitorDefines::EVENT_TYPES_t>(type));
    }

    // Walks the conditions of the enabled rules of one type.
    auto forEachCondition = [this](KMonitorDefines::EVENT_TYPES_t type, auto&& visit) {
        // The visitor gets the conditions one by one without the rule they belong to, so whatever
        // is collected through it is merged over all enabled rules of the type.
        for (const KMEventRule* rule : _eventRules[type]) {
            if (!rule->isEnabled())
                continue;
            const KMEventRuleConditions& conditions = rule->getConditions();
            for (int i = 0; i < conditions.size(); ++i)
                visit(conditions.at(i));
        }
    };
    // Scratch variable shared by the lambdas below. It is read only after numberOperand has
    // returned true, so a value left from an earlier condition is not used.
    qint64 operand = 0;

    // Slow functions.
    QSet<QByteArray> slowFunctions;
    // The reset matters: takeSmallest would otherwise weigh the new operands against an old
    // threshold.
    configuration._functionSlowExecThreshold = 0;
    forEachCondition(KMonitorDefines::ET_FUNCTION_SLOW_EXEC, [&](const KMEventRuleCondition* condition) {
        if (condition->getArgument() == KMonitorDefines::VL_LOC_FUNCTION_NAME)
            addFunctionNames(condition, slowFunctions);
        else if (condition->getArgument() == KMonitorDefines::VL_ATT_EXEC_TIME && numberOperand(condition, operand))
            takeSmallest(configuration._functionSlowExecThreshold, operand);
    });
    configuration._functionSlowExecWatchList = slowFunctions;
    // Needs both a name and a threshold, though they may come from different rules. With foo at
    // 300 in one rule and bar at 100 in another, the list is foo and bar and the threshold 100;
    // which time belonged to which function is no longer known here.
    if (!slowFunctions.isEmpty() && configuration._functionSlowExecThreshold != 0)
        configuration.setFunctionSlowExecEnabled();

    // Failing functions.
    QSet<QByteArray> errorFunctions;
    forEachCondition(KMonitorDefines::ET_FUNCTION_ERROR, [&](const KMEventRuleCondition* condition) {
        if (condition->getArgument() == KMonitorDefines::VL_LOC_FUNCTION_NAME)
            addFunctionNames(condition, errorFunctions);
    });
    configuration._functionErrorWatchList = errorFunctions;
    if (!errorFunctions.isEmpty())
        configuration.setFunctionErrorEnabled();

    // Request-level thresholds: the smallest operand of each value among the enabled rules of a type.
    auto smallestOperands = [&](KMonitorDefines::EVENT_TYPES_t type, KMonitorDefines::EVENT_VALUES_t absoluteValue,
                                qint64& absolute, KMonitorDefines::EVENT_VALUES_t relativeValue, qint64& relative) {
        // absolute and relative are references to fields of the configuration, so this clears the
        // old thresholds, and the calls below fill them directly.
        absolute = 0;
        relative = 0;
        forEachCondition(type, [&](const KMEventRuleCondition* condition) {
            if (!numberOperand(condition, operand))
                return;
            if (condition->getArgument() == absoluteValue)
                takeSmallest(absolute, operand);
            else if (condition->getArgument() == relativeValue)
                takeSmallest(relative, operand);
        });
        // One of the two is enough. Absolute operands 2000 and 1500 with no relative condition
        // leave 1500 and 0, and the event type is switched on.
        return absolute != 0 || relative != 0;
    };
    if (smallestOperands(KMonitorDefines::ET_REQUEST_SLOW_EXEC, KMonitorDefines::VL_ATT_EXEC_TIME,
                         configuration._requestSlowExecThreshold, KMonitorDefines::VL_ATT_EXEC_TIME_CHANGE_PERCENT,
                         configuration._requestRelativeSlowExecThreshold))
        configuration.setRequestSlowExecEnabled();
    if (smallestOperands(KMonitorDefines::ET_REQUEST_LARGE_MEM_USAGE, KMonitorDefines::VL_ATT_MEM_USAGE,
                         configuration._requestLargeMemUsageThreshold, KMonitorDefines::VL_ATT_MEM_USAGE_CHANGE_PERCENT,
                         configuration._requestRelativeLargeMemUsageThreshold))
        configuration.setRequestLargeMemUsageEnabled();

    // Output size, relative only.
    configuration._requestRelativeLargeOutSizeThreshold = 0;
    forEachCondition(KMonitorDefines::ET_REQUEST_RELATIVE_LARGE_OUT_SIZE, [&](const KMEventRuleCondition* condition) {
        if (condition->getArgument() == KMonitorDefines::VL_ATT_OUT_SIZE_CHANGE_PERCENT &&
            numberOperand(condition, operand))
            takeSmallest(configuration._requestRelativeLargeOutSizeThreshold, operand);
    });
    if (configuration._requestRelativeLargeOutSizeThreshold != 0)
        configuration.setRequestRelativeLargeOutSizeEnabled();

    // PHP errors: the error types of all rules together.
    configuration._kovoErrorThreshold = 0;
    forEachCondition(KMonitorDefines::ET_KOVO_ERROR, [&](const KMEventRuleCondition* condition) {
        // Operands are combined as bits, not by size: 1 and 8 give 9, where takeSmallest would
        // have kept 1.
        if (condition->getArgument() == KMonitorDefines::VL_ATT_ERROR_TYPE && numberOperand(condition, operand))
            configuration._kovoErrorThreshold |= operand;
    });
    if (configuration._kovoErrorThreshold != 0)
        configuration.setKovoErrorEnabled();

    // The presence of one enabled rule decides; its conditions are not looked at, and the search
    // ends there.
    for (const KMEventRule* rule : _eventRules[KMonitorDefines::ET_JAVA_EXCEPTION]) {
        if (rule->isEnabled()) {
            configuration.setJavaExceptionEnabled();
            break;
        }
    }

    // Assigned only when true, so a setting that was already on is not switched off by rules
    // without a trace.
    if (tracing)
        configuration._tracingEnabled = true;
}

// Goes over _allRules because the event type is irrelevant here; a disabled rule does not count.
bool KMEventRules::isTracingEnabled() const
{
    for (const KMEventRule* rule : _allRules) {
        if (rule->isEnabled() && rule->hasTracingAction())
            return true;
    }
    return false;
}
