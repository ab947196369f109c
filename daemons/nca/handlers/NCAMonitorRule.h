#ifndef NCAMONITORRULE_H
#define NCAMONITORRULE_H

#include "KDbConnectionPtr.h"
#include "NCAMonitorCondition.h"
#include "NCAMonitorTrigger.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariant>

class KJSONElement;
class QSqlRecord;

/// One monitor rule as the GUI saved it in NCA_MONITOR_RULES, with its
/// triggers; read-only. Application id -1 marks a global rule; an
/// application rule whose parent id names a global rule replaces it for
/// that application.
class NCAMonitorRule
{
public:
    NCAMonitorRule() = default;
    /// Reads the columns by position: the table's column order is the contract.
    explicit NCAMonitorRule(const QSqlRecord& record);

    /// The rules of one application (-1: the global ones) with their triggers.
    static QList<NCAMonitorRule> loadRulesByAppId(KDbConnectionPtr conn, int appId);
    /// Every rule with its triggers and its common conditions.
    static QList<NCAMonitorRule> loadAllRules(KDbConnectionPtr conn);
    static bool hasRules(KDbConnectionPtr conn);
    /// The application ids whose rules are exported: -1, then every installed
    /// application (from the deployment database of a single server, or from
    /// the cluster schema).
    static QList<int> getApps(KDbConnectionPtr conn);
    /// The application's rules, then every global rule none of them replaces.
    static QList<NCAMonitorRule> mergeRules(const QList<NCAMonitorRule>& globalRules,
                                            const QList<NCAMonitorRule>& appRules);

    /// Appends one rule object per trigger and condition collection to the
    /// array; nothing for a rule without triggers.
    void toJSON(KJSONElement& rules) const;
    /// The rule's element of the exported rules document, tab-indented lines.
    QString asXml() const;

    int getRuleId() const { return _ruleId; }
    const QByteArray& getRuleTypeId() const { return _ruleTypeId; }
    int getParentId() const { return _parentId; }
    int getAppId() const { return _appId; }
    const QString& getName() const { return _name; }
    int getEnabled() const { return _enabled; }
    const QString& getDescription() const { return _description; }
    const QString& getUrl() const { return _url; }
    int getCreator() const { return _creator; }
    const QList<NCAMonitorTrigger>& getTriggers() const { return _triggers; }
    void setTriggers(const QList<NCAMonitorTrigger>& triggers) { _triggers = triggers; }
    const QList<NCAMonitorCondition>& getCommonConditions() const { return _commonConditions; }
    void setCommonConditions(const QList<NCAMonitorCondition>& conditions) { _commonConditions = conditions; }

private:
    /// Runs a rule statement; appId is bound when it is valid.
    static QList<NCAMonitorRule> loadRules(KDbConnectionPtr conn, const QString& statement, const QVariant& appId,
                                           bool withCommonConditions);

    int _ruleId = 0;
    QByteArray _ruleTypeId;
    int _parentId = 0;
    int _appId = 0;
    QString _name;
    int _enabled = 0;
    QString _description;
    QString _url;
    int _creator = 0;
    QList<NCAMonitorTrigger> _triggers;
    QList<NCAMonitorCondition> _commonConditions;
};

#endif // NCAMONITORRULE_H
