/*
 * Parses monitoring rules from JSON, turns them into a form-encoded request body and deletes an
 * application's stored rules. Parsing descends from the rule to its triggers and on to their
 * conditions and actions. toPostData flattens that tree into an ordered list of fields with
 * indexed bracket names, which encode then turns into bytes. Deletion walks the tables with
 * children first, because child rows are found through the ids of their parents.
 */
#include "AppRule.h"

#include "KDbConnection.h"
#include "KJSONElement.h"
#include "KSafeSqlQuery.h"

#include <QtCore/QVariant>

namespace
{
// Values of "action-type" that Action::fromJSON treats specially: the first kind is dropped, the
// second loses its URL.
const int kActionCustomUrl = 3;
const int kActionEmail = 0;

// The statement must hold the placeholder :id and select the wanted id as its first column. The
// ids are collected into a list before returning, so callers can delete rows while they loop
// without reading from an open query.
QList<int> selectIds(const char* statement, int id, KDbConnectionPtr connection)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QString::fromLatin1(statement));
    query.bindValue(QStringLiteral(":id"), id);
    query.exec();
    QList<int> ids;
    while (query.next())
        ids << query.value(0).toInt();
    return ids;
}

void run(const char* statement, int id, KDbConnectionPtr connection)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QString::fromLatin1(statement));
    query.bindValue(QStringLiteral(":id"), id);
    query.exec();
}

QString number(int value)
{
    return QString::number(value);
}
} // namespace

AppRule::Condition::Condition(const KJSONElement& json)
{
    attribute = json.namedObject(QStringLiteral("attribute")).toString();
    operation = json.namedObject(QStringLiteral("operation")).toString();
    operand = json.namedObject(QStringLiteral("operand")).toString();
}

void AppRule::Condition::deleteByRuleId(int ruleId, KDbConnectionPtr connection)
{
    // Matches by rule_id alone. Conditions of a trigger are matched by trigger_id in
    // deleteByTriggerId, so deleting a whole rule uses both.
    run("DELETE FROM NCA_MONITOR_RULE_CONDITIONS WHERE rule_id = :id", ruleId, connection);
}

void AppRule::Condition::deleteByTriggerId(int triggerId, KDbConnectionPtr connection)
{
    run("DELETE FROM NCA_MONITOR_RULE_CONDITIONS WHERE trigger_id = :id", triggerId, connection);
}

AppRule::Action::Action(const KJSONElement& json)
{
    actionType = json.namedObject(QStringLiteral("action-type")).toInt();
    actionUrl = json.namedObject(QStringLiteral("action-url")).toString();
    tracingMode = json.namedObject(QStringLiteral("tracing-mode")).toInt();
}

// Skipped actions leave no gap: types 3, 0, 1 in the JSON give a list of two, which toPostData
// numbers 0 and 1.
QList<AppRule::Action> AppRule::Action::fromJSON(const KJSONElement& array)
{
    QList<Action> actions;
    for (int i = 0, n = array.arraySize(); i < n; ++i) {
        Action action(array.arrayItem(i));
        if (action.actionType == kActionCustomUrl)
            continue;
        // The action itself stays in the list, so its action_url field is still sent, with an
        // empty value.
        if (action.actionType == kActionEmail)
            action.actionUrl.clear();
        actions << action;
    }
    return actions;
}

void AppRule::Action::deleteByTriggerId(int triggerId, KDbConnectionPtr connection)
{
    run("DELETE FROM NCA_MONITOR_ACTIONS WHERE trigger_id = :id", triggerId, connection);
}

AppRule::Trigger::Trigger(const KJSONElement& json)
{
    severity = json.namedObject(QStringLiteral("severity")).toInt();
    // A trigger without this key keeps an empty list, and toPostData then writes no condition
    // fields for it.
    if (json.hasObject(QStringLiteral("conditions")))
        conditions = AppRule::fromJSON(json.namedObject(QStringLiteral("conditions")), static_cast<const Condition*>(nullptr));
    if (json.hasObject(QStringLiteral("actions")))
        actions = Action::fromJSON(json.namedObject(QStringLiteral("actions")));
}

void AppRule::Trigger::deleteByRuleId(int ruleId, KDbConnectionPtr connection)
{
    // The trigger rows must still exist here: they are the link from the rule to its actions and
    // trigger conditions, which could not be found by rule id once the triggers were gone.
    for (int triggerId : selectIds("SELECT TRIGGER_ID FROM NCA_MONITOR_RULE_TRIGGERS WHERE RULE_ID = :id", ruleId, connection)) {
        Action::deleteByTriggerId(triggerId, connection);
        Condition::deleteByTriggerId(triggerId, connection);
    }
    run("DELETE FROM NCA_MONITOR_RULE_TRIGGERS WHERE RULE_ID = :id", ruleId, connection);
}

AppRule::AppRule(const KJSONElement& json)
{
    typeId = json.namedObject(QStringLiteral("type-id")).toString();
    enabled = json.namedObject(QStringLiteral("enabled")).toInt();
    name = json.namedObject(QStringLiteral("name")).toString();
    description = json.namedObject(QStringLiteral("description")).toString();
    url = json.namedObject(QStringLiteral("url")).toString();
    if (json.hasObject(QStringLiteral("conditions")))
        conditions = fromJSON(json.namedObject(QStringLiteral("conditions")), static_cast<const Condition*>(nullptr));
    if (json.hasObject(QStringLiteral("triggers")))
        triggers = fromJSON(json.namedObject(QStringLiteral("triggers")), static_cast<const Trigger*>(nullptr));
}

// The unnamed pointer is never read. Its type selects the overload, since the two functions differ
// otherwise only in return type; callers therefore pass a typed null, as a bare nullptr would be
// ambiguous.
QList<AppRule::Condition> AppRule::fromJSON(const KJSONElement& array, const Condition*)
{
    QList<Condition> list;
    for (int i = 0, n = array.arraySize(); i < n; ++i)
        list << Condition(array.arrayItem(i));
    return list;
}

QList<AppRule::Trigger> AppRule::fromJSON(const KJSONElement& array, const Trigger*)
{
    QList<Trigger> list;
    for (int i = 0, n = array.arraySize(); i < n; ++i)
        list << Trigger(array.arrayItem(i));
    return list;
}

// Appends to the caller's list and returns that same list, as the other add functions do. The name
// "app_id" becomes ruleProperties[app_id].
AppRule::FormFields& AppRule::addProperty(FormFields& query, const QString& name, const QString& value)
{
    query << qMakePair(QStringLiteral("ruleProperties[%1]").arg(name), value);
    return query;
}

// Trigger 0 with "severity" gives ruleTriggers[0][triggerProperties][severity]. The name is filled
// in last, so a percent sign and digit inside it would not be taken for a placeholder.
AppRule::FormFields& AppRule::addTriggerProperty(FormFields& query, int trigger, const QString& name, const QString& value)
{
    query << qMakePair(QStringLiteral("ruleTriggers[%1][triggerProperties][%2]").arg(trigger).arg(name), value);
    return query;
}

AppRule::FormFields& AppRule::addConditionProperty(FormFields& query, int condition, const QString& name,
                                                   const QString& value)
{
    query << qMakePair(QStringLiteral("ruleConditions[%1][%2]").arg(condition).arg(name), value);
    return query;
}

// Both indexes are list positions: the first condition of the second trigger gives
// ruleTriggers[1][triggerConditions][0][operand] for "operand".
AppRule::FormFields& AppRule::addTriggerConditionProperty(FormFields& query, int trigger, int condition,
                                                          const QString& name, const QString& value)
{
    query << qMakePair(
        QStringLiteral("ruleTriggers[%1][triggerConditions][%2][%3]").arg(trigger).arg(condition).arg(name), value);
    return query;
}

AppRule::FormFields& AppRule::addTriggerActionProperty(FormFields& query, int trigger, int action, const QString& name,
                                                       const QString& value)
{
    query << qMakePair(QStringLiteral("ruleTriggers[%1][triggerActions][%2][%3]").arg(trigger).arg(action).arg(name),
                       value);
    return query;
}

// Works on UTF-8 bytes, so one character may give several escapes: é becomes %C3%A9. A space
// becomes %20.
QByteArray AppRule::encodeComponent(const QString& text)
{
    static const QByteArray kept("[]+");
    static const QByteArray encoded("&=#% \"<>\\^`{|}");
    QByteArray out;
    for (const char c : text.toUtf8()) {
        // Plain char may be signed; the cast keeps byte 0xC3 at 195 instead of a negative number,
        // which would spoil the hex digits.
        const unsigned char u = static_cast<unsigned char>(c);
        // Control characters, the space, DEL and all non-ASCII bytes fall to the range tests, the
        // listed punctuation to the lookup. Padding to two digits makes a line feed %0A rather
        // than %A.
        if (u < 0x21 || u >= 0x7f || (encoded.contains(c) && !kept.contains(c)))
            out += '%' + QByteArray::number(u, 16).rightJustified(2, '0').toUpper();
        else
            out += c;
    }
    return out;
}

// Fields keep their list order. Since & and = inside names and values are escaped, the bare ones
// can only be separators: the value "a&b" under the name x gives x=a%26b.
QByteArray AppRule::encode(const FormFields& query)
{
    QByteArray body;
    for (const auto& field : query) {
        // An empty body means the first field, because even a field with empty name and value adds
        // its equals sign.
        if (!body.isEmpty())
            body += '&';
        body += encodeComponent(field.first) + '=' + encodeComponent(field.second);
    }
    return body;
}

// The ids of the rule, its parent, triggers, conditions and actions all go out as -1; the
// application id comes from the caller and the rule type from the JSON.
QByteArray AppRule::toPostData(int appId) const
{
    FormFields query;
    query << qMakePair(QStringLiteral("ruleId"), QStringLiteral("-1"));
    addProperty(query, QStringLiteral("app_id"), number(appId));
    addProperty(query, QStringLiteral("rule_type_id"), typeId);
    addProperty(query, QStringLiteral("rule_parent_id"), number(-1));
    addProperty(query, QStringLiteral("name"), name);
    addProperty(query, QStringLiteral("description"), description);
    addProperty(query, QStringLiteral("enabled"), number(enabled));
    addProperty(query, QStringLiteral("url"), url);
    addProperty(query, QStringLiteral("creator"), number(2));
    // The position in the list becomes the index in the field name, so numbering starts at 0
    // without gaps, and the same i must be passed for all fields of one trigger to keep them
    // together.
    for (int i = 0; i < triggers.size(); ++i) {
        const Trigger& trigger = triggers.at(i);
        addTriggerProperty(query, i, QStringLiteral("severity"), number(trigger.severity));
        addTriggerProperty(query, i, QStringLiteral("trigger_id"), number(-1));
        for (int j = 0; j < trigger.conditions.size(); ++j) {
            const Condition& condition = trigger.conditions.at(j);
            addTriggerConditionProperty(query, i, j, QStringLiteral("condition_id"), number(-1));
            addTriggerConditionProperty(query, i, j, QStringLiteral("operation"), condition.operation);
            addTriggerConditionProperty(query, i, j, QStringLiteral("attribute"), condition.attribute);
            addTriggerConditionProperty(query, i, j, QStringLiteral("operand"), condition.operand);
        }
        for (int j = 0; j < trigger.actions.size(); ++j) {
            const Action& action = trigger.actions.at(j);
            addTriggerActionProperty(query, i, j, QStringLiteral("action_id"), number(-1));
            addTriggerActionProperty(query, i, j, QStringLiteral("action_type"), number(action.actionType));
            addTriggerActionProperty(query, i, j, QStringLiteral("action_url"), action.actionUrl);
            // What was read from "tracing-mode" is sent under the name tracing_duration.
            addTriggerActionProperty(query, i, j, QStringLiteral("tracing_duration"), number(action.tracingMode));
        }
    }
    // The rule's own conditions have a separate ruleConditions numbering, independent of the
    // conditions inside triggers.
    for (int i = 0; i < conditions.size(); ++i) {
        const Condition& condition = conditions.at(i);
        addConditionProperty(query, i, QStringLiteral("condition_id"), number(-1));
        addConditionProperty(query, i, QStringLiteral("operation"), condition.operation);
        addConditionProperty(query, i, QStringLiteral("attribute"), condition.attribute);
        addConditionProperty(query, i, QStringLiteral("operand"), condition.operand);
    }
    return encode(query);
}

// Rule rows go last, since their ids lead to everything below them. No transaction is started
// here, so the deletes stand or fall together only if the caller has opened one.
void AppRule::deleteByAppId(int appId, KDbConnectionPtr connection)
{
    for (int ruleId : selectIds("SELECT RULE_ID FROM NCA_MONITOR_RULES WHERE APP_ID = :id", appId, connection)) {
        Trigger::deleteByRuleId(ruleId, connection);
        Condition::deleteByRuleId(ruleId, connection);
    }
    run("DELETE FROM NCA_MONITOR_RULES WHERE APP_ID = :id", appId, connection);
}
