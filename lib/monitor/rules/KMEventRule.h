#ifndef KMEVENTRULE_H
#define KMEVENTRULE_H

#include "KMEventRuleConditions.h"
#include "KMonitorDefines.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

class KJSONElement;
class KMEventAction;
class KMEventsReport;
class QDomElement;

/// One monitor rule: the event type it judges, its conditions, the severity
/// and actions it gives a matching event, and whether a match ends the walk.
class KMEventRule
{
public:
    typedef QStringList EventTags_t;
    typedef QList<KMEventAction*> Actions_t;

    KMEventRule();
    KMEventRule(RuleId_t id, const QByteArray& name, const QByteArray& description, bool breakingRule);
    virtual ~KMEventRule();

    /// Fills the rule from one rule object of the rules file; throws KException on any error.
    void loadFromJson(const KJSONElement& rule);
    /// Fills the rule from one `rule` element of the old XML form; throws KException on any error.
    void loadFromXml(const QDomElement& rule);

    /// Tests the rule against the report's current event and stamps the event on a match.
    bool execute(KMEventsReport* eventsReport) const;

    KMonitorDefines::EVENT_TYPES_t getEventType() const { return _eventType; }
    RuleId_t getId() const { return _id; }
    RuleId_t getParentId() const { return _parentId; }
    qint32 getAppId() const { return _appId; }
    const QByteArray& getName() const { return _name; }
    const QByteArray& getDescription() const { return _description; }
    bool isEnabled() const { return _enabled; }
    bool isBreakingRule() const { return _breakingRule; }
    bool hasTracingAction() const { return _hasTracingAction; }
    KMonitorDefines::EVENT_SEVERITY_t getEventSeverity() const { return _eventSeverity; }
    void setEventSeverity(KMonitorDefines::EVENT_SEVERITY_t severity) { _eventSeverity = severity; }
    const EventTags_t& getEventTags() const { return _eventTags; }
    const KMEventRuleConditions& getConditions() const { return _conditions; }
    const Actions_t& getActions() const { return _actions; }
    const QString& getRuleUrl() const { return _ruleUrl; }

    /// The interval of a mail action of the JSON form: one day.
    static const qint32 DEFAULT_MAIL_FREQUANCY = 86400;

private:
    KMEventRule(const KMEventRule&) = delete;
    KMEventRule& operator=(const KMEventRule&) = delete;

    void loadJsonAction(const KJSONElement& action);
    void loadXmlEventActions(const QDomElement& eventActions);
    void loadXmlActions(const QDomElement& actions);

    KMonitorDefines::EVENT_TYPES_t _eventType;
    RuleId_t _id;
    RuleId_t _parentId;
    qint32 _appId;
    QByteArray _name;
    QByteArray _description;
    bool _enabled;
    bool _breakingRule;
    bool _hasTracingAction;
    KMonitorDefines::EVENT_SEVERITY_t _eventSeverity;
    EventTags_t _eventTags;
    KMEventRuleConditions _conditions;
    Actions_t _actions;
    QString _ruleUrl;
};

#endif // KMEVENTRULE_H
