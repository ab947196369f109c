#include "KMEventRule.h"

#include "KException.h"
#include "KJSONElement.h"
#include "KMEventActionCustomUrl.h"
#include "KMEventActionSendMail.h"
#include "KMEventsReport.h"
#include "MonitorLog.h"

#include <QtXml/QDomElement>
#include <QtXml/QDomNodeList>

namespace {

const QString NOT_EXISTS = QStringLiteral("NOT_EXISTS");

QString requiredAttribute(const QDomElement& element, const QString& name)
{
    const QString value = element.attribute(name, NOT_EXISTS);
    if (value == NOT_EXISTS)
        throw KException(QStringLiteral("Missing Attribute: %1").arg(name));
    return value;
}

bool booleanAttribute(const QDomElement& element, const QString& name)
{
    const QString value = requiredAttribute(element, name);
    if (value == QLatin1String("true"))
        return true;
    if (value == QLatin1String("false"))
        return false;
    throw KException(QStringLiteral("Invalid value of attribute %1: %2 (expected true or false)").arg(name, value));
}

// The first descendant of that name, or a null element.
QDomElement firstDescendant(const QDomElement& element, const QString& name)
{
    const QDomNodeList list = element.elementsByTagName(name);
    return list.isEmpty() ? QDomElement() : list.at(0).toElement();
}

qint32 decimal(const QString& text)
{
    bool ok = false;
    const qint32 number = text.toInt(&ok, 10);
    return ok ? number : 0;
}

} // namespace

KMEventRule::KMEventRule()
    : _eventType(KMonitorDefines::ET_NONE), _id(0), _parentId(-1), _appId(-1), _enabled(false), _breakingRule(true),
      _hasTracingAction(false), _eventSeverity(KMonitorDefines::ES_NONE)
{
}

KMEventRule::KMEventRule(RuleId_t id, const QByteArray& name, const QByteArray& description, bool breakingRule)
    : _eventType(KMonitorDefines::ET_NONE), _id(id), _parentId(-1), _appId(-1), _name(name),
      _description(description), _enabled(true), _breakingRule(breakingRule), _hasTracingAction(false),
      _eventSeverity(KMonitorDefines::ES_NONE)
{
}

KMEventRule::~KMEventRule()
{
    qDeleteAll(_actions);
    _actions.clear();
}

void KMEventRule::loadFromJson(const KJSONElement& rule)
{
    _id = rule.namedObject(QStringLiteral("rule-id")).toInt();
    _name = rule.namedObject(QStringLiteral("rule-name")).toString().toLocal8Bit();
    _parentId = rule.namedObject(QStringLiteral("rule-parent-id")).toInt();
    _appId = rule.namedObject(QStringLiteral("app-id")).toInt();
    const QString ruleType = rule.namedObject(QStringLiteral("rule-type")).toString();
    _eventType = KMonitorDefines::lookupForEventType(ruleType.toLocal8Bit());
    kDebug3(MON_LOG) << "Loading Monitor Rule:" << _name;
    if (_eventType == KMonitorDefines::ET_NONE)
        throw KException(QStringLiteral("KMEventRule::loadFromJson() : Unknown rule-type: %1").arg(ruleType));

    _enabled = rule.namedObject(QStringLiteral("enabled")).toBool();
    _description = rule.namedObject(QStringLiteral("description")).toString().toLocal8Bit();
    _eventSeverity =
        static_cast<KMonitorDefines::EVENT_SEVERITY_t>(rule.namedObject(QStringLiteral("severity")).toInt());
    _ruleUrl = rule.namedObject(QStringLiteral("rule-url")).toString();

    const KJSONElement conditions = rule.namedObject(QStringLiteral("conditions"));
    if (conditions.arraySize() > 0)
        _conditions.fromJson(conditions);

    KJSONElement actions = rule.namedObject(QStringLiteral("actions"));
    actions.arraySize(); // throws when it is no list
    for (KJSONElement action = actions.firstChild(); action.isOk(); action = actions.nextChild())
        loadJsonAction(action);
}

void KMEventRule::loadJsonAction(const KJSONElement& action)
{
    switch (action.namedObject(QStringLiteral("action-type")).toInt()) {
    case 0: {
        const QByteArray sendTo = action.namedObject(QStringLiteral("send-to")).toString().toLocal8Bit();
        kDebug2(MON_LOG) << "Adding action EMAIL" << sendTo;
        _actions.append(new KMEventActionSendMail(sendTo, DEFAULT_MAIL_FREQUANCY));
        break;
    }
    case 1:
    case 2:
        _hasTracingAction = true;
        break;
    case 3: {
        const QString url = action.namedObject(QStringLiteral("action-url")).toString();
        kDebug2(MON_LOG) << "Adding action CUSTOM:" << url;
        _actions.append(new KMEventActionCustomUrl(url));
        break;
    }
    default:
        break;
    }
}

void KMEventRule::loadFromXml(const QDomElement& rule)
{
    const QString eventType = requiredAttribute(rule, QStringLiteral("event-type"));
    _eventType = KMonitorDefines::lookupForEventType(eventType.toLocal8Bit());
    if (_eventType == KMonitorDefines::ET_NONE)
        throw KException(QStringLiteral("Unknown event-type: %1").arg(eventType));
    _id = decimal(requiredAttribute(rule, QStringLiteral("id")));
    _breakingRule = booleanAttribute(rule, QStringLiteral("break"));
    _enabled = booleanAttribute(rule, QStringLiteral("enabled"));

    const QDomElement name = firstDescendant(rule, QStringLiteral("rule-name"));
    if (name.isNull())
        throw KException(QStringLiteral("Missing %1").arg(QStringLiteral("rule-name")));
    if (name.text().isEmpty())
        throw KException("Missing Rule Name");
    _name = name.text().toLocal8Bit();

    const QDomElement description = firstDescendant(rule, QStringLiteral("rule-description"));
    if (description.isNull())
        throw KException(QStringLiteral("Missing %1").arg(QStringLiteral("rule-description")));
    _description = description.text().toLocal8Bit();

    const QDomElement conditions = firstDescendant(rule, QStringLiteral("conditions"));
    if (!conditions.isNull())
        _conditions.fromXml(conditions);

    const QDomNodeList eventActions = rule.elementsByTagName(QStringLiteral("event-actions"));
    if (eventActions.size() == 1)
        loadXmlEventActions(eventActions.at(0).toElement());

    const QDomElement actions = firstDescendant(rule, QStringLiteral("actions"));
    if (!actions.isNull())
        loadXmlActions(actions);
}

void KMEventRule::loadXmlEventActions(const QDomElement& eventActions)
{
    const QDomNodeList list = eventActions.elementsByTagName(QStringLiteral("action"));
    for (int i = 0; i < list.size(); ++i) {
        const QDomElement action = list.at(i).toElement();
        const QString type = action.attribute(QStringLiteral("type"));
        const QString value = action.text();
        if (type == QLatin1String("severity")) {
            if (value == QLatin1String("normal"))
                _eventSeverity = KMonitorDefines::ES_NORMAL;
            else if (value == QLatin1String("info"))
                _eventSeverity = KMonitorDefines::ES_INFO;
            else if (value == QLatin1String("severe")) {
                if (_eventSeverity != KMonitorDefines::ES_NORMAL)
                    _eventSeverity = KMonitorDefines::ES_SEVERE;
            } else
                throw KException(QStringLiteral("Unknown Event Severity: %1").arg(value));
        } else if (type == QLatin1String("tag")) {
            _eventTags.append(value);
        } else {
            throw KException(QStringLiteral("Unknown Tag Type: %1").arg(type));
        }
    }
}

void KMEventRule::loadXmlActions(const QDomElement& actions)
{
    const QDomNodeList list = actions.elementsByTagName(QStringLiteral("action"));
    for (int i = 0; i < list.size(); ++i) {
        const QDomElement action = list.at(i).toElement();
        const QString type = action.attribute(QStringLiteral("type"));
        if (type == QLatin1String("send-mail")) {
            const QString sendTo = action.attribute(QStringLiteral("send-mail-to"), NOT_EXISTS);
            if (sendTo == NOT_EXISTS)
                throw KException(
                    QStringLiteral("Missing Attribute %1 for SendMail Action").arg(QStringLiteral("send-mail-to")));
            const qint32 frequancy =
                decimal(action.attribute(QStringLiteral("frequancy"), QString::number(DEFAULT_MAIL_FREQUANCY)));
            _actions.append(new KMEventActionSendMail(sendTo.toLocal8Bit(), frequancy));
        } else if (type == QLatin1String("tracing")) {
            _hasTracingAction = true;
        } else {
            throw KException(QStringLiteral("Unknown Event Action Type: %1").arg(type));
        }
    }
}

bool KMEventRule::execute(KMEventsReport* eventsReport) const
{
    kDebug3(MON_LOG) << "KMEventRule::execute";
    if (!_conditions.execute(eventsReport))
        return false;

    kDebug2(MON_LOG) << "KMEventRule::execute-> Match!!: " << _id << ", " << _name;
    KMEvent& event = eventsReport->getCurrentEvent();
    event.setMatchedRule(_id, _name, _description);

    for (const KMEventAction* action : _actions) {
        const KMActionInstructions instructions = action->getActionInstructions();
        kDebug1(MON_LOG) << "Adding action" << instructions.getType();
        event.addActionInstructions(instructions);
    }

    if (_eventSeverity != KMonitorDefines::ES_NONE) {
        kDebug3(MON_LOG) << "KMEventRule::execute-> Set Severity" << static_cast<int>(_eventSeverity);
        event.setSeverity(_eventSeverity);
    }

    if (_hasTracingAction) {
        kDebug2(MON_LOG) << "event rule:" << _name << "has zazo zodirev actions";
        event.setMatchedRuleTracingMode(eventsReport->getTraceMode());
        event.setMatchedRuleTracingDuration(eventsReport->getTraceDuration());
    } else if (eventsReport->getTraceMode() != KMonitorDefines::ETM_ALWAYS) {
        kDebug2(MON_LOG) << "event rule:" << _name << "has NO zazo zodirev actions";
        event.setMatchedRuleTracingMode(0);
        event.setMatchedRuleTracingDuration(0);
    } else {
        kDebug2(MON_LOG) << "event rule:" << _name
                         << "has NO zazo zodirev action, however, the kovo_monitor.event_tracing_mode is set to ALWAYS";
        event.setMatchedRuleTracingMode(eventsReport->getTraceMode());
        event.setMatchedRuleTracingDuration(eventsReport->getTraceDuration());
    }
    return true;
}
