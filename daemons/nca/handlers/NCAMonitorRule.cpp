#include "NCAMonitorRule.h"

#include "KDbConnection.h"
#include "KDeplApp.h"
#include "KException.h"
#include "KJSONElement.h"
#include "KSafeSqlQuery.h"
#include "KovoDbSQliteInfo.h"
#include "NCAConfig.h"
#include "NCALog.h"

#include <QtCore/QSet>
#include <QtSql/QSqlError>
#include <QtSql/QSqlRecord>

namespace
{
QString text(const QByteArray& bytes)
{
    // Byte-string fields end at their first NUL byte.
    return QString::fromUtf8(bytes.constData());
}

// Character data of an XML element: the three characters that could end or
// open markup become entity references.
QString xmlText(const QString& value)
{
    QString escaped = value;
    escaped.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    escaped.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    escaped.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return escaped;
}

// A CDATA section cannot hold its own end marker: the text is cut after "]]"
// and carried on in a second section, which reads back as the same text.
QString cdata(const QString& value)
{
    QString split = value;
    split.replace(QLatin1String("]]>"), QLatin1String("]]]]><![CDATA[>"));
    return QStringLiteral("<![CDATA[%1]]>").arg(split);
}

void line(QString& xml, int tabs, const QString& content)
{
    xml += QString(tabs, QLatin1Char('\t'));
    xml += content;
    xml += QLatin1Char('\n');
}

void conditionLines(QString& xml, int tabs, const NCAMonitorCondition& condition)
{
    line(xml, tabs, QStringLiteral("<condition>"));
    line(xml, tabs + 1, QStringLiteral("<operation>%1</operation>").arg(xmlText(text(condition.getOperation()))));
    line(xml, tabs + 1, QStringLiteral("<attribute>%1</attribute>").arg(xmlText(text(condition.getAttribute()))));
    line(xml, tabs + 1, QStringLiteral("<operand>%1</operand>").arg(xmlText(condition.getOperand())));
    line(xml, tabs, QStringLiteral("</condition>"));
}

// The installed applications of a single server are in the deployment
// daemon's own SQLite file; the connection gets a name of its own so that
// no other connection of the process is replaced, and is closed after use.
// Before the deployment daemon made its file nothing is installed: the file
// is not created here, where it would stay empty.
QList<KDeplApp> installedAppsOfSingleServer()
{
    const QString installDir = NCAConfig::s_running ? NCAConfig::s_running->_installDir : QString();
    KovoDbSQliteInfo& catalogue = KovoDbSQliteInfo::get(installDir);
    QSqlDatabase db = catalogue.connectionIfExists(KovoDbSQliteInfo::APD, QStringLiteral("NCAMonitorRule::getApps"));
    QList<KDeplApp> apps;
    if (!db.isValid())
        return apps;
    try {
        apps = KDeplApp::getAllInstalledApps(db, false);
    } catch (...) {
        catalogue.close(db);
        throw;
    }
    catalogue.close(db);
    return apps;
}
} // namespace

NCAMonitorRule::NCAMonitorRule(const QSqlRecord& record)
    : _ruleId(record.value(0).toInt()), _ruleTypeId(record.value(1).toString().toUtf8()),
      _parentId(record.value(2).toInt()), _appId(record.value(3).toInt()), _name(record.value(4).toString()),
      _enabled(record.value(5).toInt()), _description(record.value(6).toString()), _url(record.value(7).toString()),
      _creator(record.value(8).toInt())
{
}

QList<NCAMonitorRule> NCAMonitorRule::loadRules(KDbConnectionPtr conn, const QString& statement, const QVariant& appId,
                                                bool withCommonConditions)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(statement);
    if (appId.isValid())
        query.bindValue(QStringLiteral(":APP_ID"), appId);
    if (!query.execWithRetries(NCA_LOG, 10))
        throw KException(
            QStringLiteral("Unable to load monitor rules. %1. %2").arg(query.lastQuery(), query.lastError().text()));
    QList<NCAMonitorRule> rules;
    while (query.next())
        rules.append(NCAMonitorRule(query.record()));
    // The nested loads run after the walk: one open result set at a time.
    for (NCAMonitorRule& rule : rules) {
        rule._triggers = NCAMonitorTrigger::loadByRuleId(conn, rule._ruleId);
        if (withCommonConditions)
            rule._commonConditions = NCAMonitorCondition::loadCommonRuleConditions(conn, rule._ruleId);
    }
    return rules;
}

QList<NCAMonitorRule> NCAMonitorRule::loadRulesByAppId(KDbConnectionPtr conn, int appId)
{
    return loadRules(conn, QStringLiteral("select * from NCA_MONITOR_RULES WHERE APP_ID=:APP_ID"), QVariant(appId),
                     false);
}

QList<NCAMonitorRule> NCAMonitorRule::loadAllRules(KDbConnectionPtr conn)
{
    return loadRules(conn, QStringLiteral("select * from NCA_MONITOR_RULES"), QVariant(), true);
}

bool NCAMonitorRule::hasRules(KDbConnectionPtr conn)
{
    KSafeSqlQuery query(conn->getDatabase(), true);
    query.prepare(QStringLiteral("select count(*) from NCA_MONITOR_RULES"));
    if (!query.execWithRetries(NCA_LOG, 10))
        throw KException(
            QStringLiteral("Error while executing query: %1. %2").arg(query.lastQuery(), query.lastError().text()));
    return query.next() && query.value(0).toInt() > 0;
}

QList<int> NCAMonitorRule::getApps(KDbConnectionPtr conn)
{
    kDebug1(NCA_LOG) << "Loading all apps...";
    const QList<KDeplApp> installed =
        conn->isSQlite() ? installedAppsOfSingleServer() : KDeplApp::getAllInstalledApps(conn, false);
    QList<int> ids;
    ids.reserve(installed.size() + 1);
    ids.append(-1);
    for (const KDeplApp& app : installed)
        ids.append(app.getAppId());
    kDebug1(NCA_LOG) << "Found" << installed.size() << "applications installed";
    return ids;
}

QList<NCAMonitorRule> NCAMonitorRule::mergeRules(const QList<NCAMonitorRule>& globalRules,
                                                 const QList<NCAMonitorRule>& appRules)
{
    QList<NCAMonitorRule> merged = appRules;
    QSet<int> replaced;
    for (const NCAMonitorRule& rule : appRules) {
        if (rule._parentId != -1)
            replaced.insert(rule._parentId);
    }
    for (const NCAMonitorRule& rule : globalRules) {
        if (!replaced.contains(rule._ruleId))
            merged.append(rule);
    }
    return merged;
}

void NCAMonitorRule::toJSON(KJSONElement& rules) const
{
    // The monitor's rule reader knows neither triggers nor alternative
    // condition sets: each (trigger, collection) pair is a rule object.
    for (const NCAMonitorTrigger& trigger : _triggers) {
        const QList<NCAMonitorConditionCollection>& collections = trigger.getConditionCollections();
        const int objects = collections.isEmpty() ? 1 : collections.size();
        for (int i = 0; i < objects; ++i) {
            KJSONElement rule = KJSONElement::createObject(QString());
            rule.append(QStringLiteral("rule-id"), _ruleId);
            rule.append(QStringLiteral("rule-type"), text(_ruleTypeId));
            rule.append(QStringLiteral("rule-parent-id"), _parentId);
            rule.append(QStringLiteral("app-id"), _appId);
            rule.append(QStringLiteral("rule-name"), _name);
            rule.append(KJSONElement(QStringLiteral("enabled"), QVariant(_enabled != 0),
                                     _enabled != 0 ? KJSONElement::True : KJSONElement::False));
            rule.append(QStringLiteral("description"), _description);
            rule.append(QStringLiteral("rule-url"), _url);
            rule.append(QStringLiteral("rule-creator"), _creator);
            rule.append(QStringLiteral("severity"), trigger.getSeverity());
            rule.append(collections.isEmpty() ? KJSONElement::createArray(QStringLiteral("conditions"))
                                              : collections.at(i).toJSON());
            KJSONElement actions = KJSONElement::createArray(QStringLiteral("actions"));
            for (const NCAMonitorAction& action : trigger.getActions())
                actions.arrayAppend(action.toJSON());
            rule.append(actions);
            rules.arrayAppend(rule);
        }
    }
}

QString NCAMonitorRule::asXml() const
{
    QString xml;
    line(xml, 1, QStringLiteral("<rule>"));
    line(xml, 2, QStringLiteral("<ruleProperties>"));
    line(xml, 3, QStringLiteral("<rule_type_id>%1</rule_type_id>").arg(xmlText(text(_ruleTypeId))));
    line(xml, 3, QStringLiteral("<name>%1</name>").arg(cdata(_name)));
    line(xml, 3, QStringLiteral("<description>%1</description>").arg(cdata(_description)));
    line(xml, 3, QStringLiteral("<enabled>%1</enabled>").arg(_enabled));
    line(xml, 3, QStringLiteral("<url>%1</url>").arg(cdata(_url)));
    line(xml, 2, QStringLiteral("</ruleProperties>"));
    line(xml, 2, QStringLiteral("<ruleConditions>"));
    for (const NCAMonitorCondition& condition : _commonConditions)
        conditionLines(xml, 3, condition);
    line(xml, 2, QStringLiteral("</ruleConditions>"));
    line(xml, 2, QStringLiteral("<ruleTriggers>"));
    for (const NCAMonitorTrigger& trigger : _triggers) {
        line(xml, 3, QStringLiteral("<trigger>"));
        line(xml, 4, QStringLiteral("<triggerProperties>"));
        line(xml, 5, QStringLiteral("<severity>%1</severity>").arg(trigger.getSeverity()));
        line(xml, 4, QStringLiteral("</triggerProperties>"));
        line(xml, 4, QStringLiteral("<triggerConditions>"));
        // The rule's conditions that each collection carries are left out:
        // only the trigger's own ones are written.
        for (const NCAMonitorConditionCollection& collection : trigger.getConditionCollections()) {
            for (const NCAMonitorCondition& condition : collection.getConditions()) {
                if (condition.getTriggerId() == trigger.getTriggerId())
                    conditionLines(xml, 5, condition);
            }
        }
        line(xml, 4, QStringLiteral("</triggerConditions>"));
        line(xml, 4, QStringLiteral("<triggerActions>"));
        for (const NCAMonitorAction& action : trigger.getActions()) {
            line(xml, 5, QStringLiteral("<triggerAction>"));
            line(xml, 6, QStringLiteral("<action_type>%1</action_type>").arg(action.getActionType()));
            line(xml, 6, QStringLiteral("<action_url>%1</action_url>").arg(xmlText(action.getActionUrl())));
            line(xml, 6, QStringLiteral("<tracing_duration>%1</tracing_duration>").arg(action.getDuration()));
            line(xml, 5, QStringLiteral("</triggerAction>"));
        }
        line(xml, 4, QStringLiteral("</triggerActions>"));
        line(xml, 3, QStringLiteral("</trigger>"));
    }
    line(xml, 2, QStringLiteral("</ruleTriggers>"));
    line(xml, 1, QStringLiteral("</rule>"));
    return xml;
}
