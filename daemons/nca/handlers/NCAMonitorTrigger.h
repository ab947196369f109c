#ifndef NCAMONITORTRIGGER_H
#define NCAMONITORTRIGGER_H

#include "KDbConnectionPtr.h"
#include "NCAMonitorAction.h"
#include "NCAMonitorConditionCollection.h"

#include <QtCore/QList>

class QSqlRecord;

/// One row of NCA_MONITOR_RULE_TRIGGERS: a severity level of a rule with
/// its own condition sets and actions.
class NCAMonitorTrigger
{
public:
    NCAMonitorTrigger() = default;
    /// Reads the columns by position: the table's column order is the contract.
    explicit NCAMonitorTrigger(const QSqlRecord& record);

    /// The triggers of a rule, highest severity first, each with its
    /// condition collections and actions.
    static QList<NCAMonitorTrigger> loadByRuleId(KDbConnectionPtr conn, int ruleId);

    int getTriggerId() const { return _triggerId; }
    int getRuleId() const { return _ruleId; }
    int getSeverity() const { return _severity; }
    const QList<NCAMonitorConditionCollection>& getConditionCollections() const { return _collections; }
    void setConditionCollections(const QList<NCAMonitorConditionCollection>& collections)
    {
        _collections = collections;
    }
    const QList<NCAMonitorAction>& getActions() const { return _actions; }
    void setActions(const QList<NCAMonitorAction>& actions) { _actions = actions; }

private:
    int _triggerId = 0;
    int _ruleId = 0;
    int _severity = 0;
    QList<NCAMonitorConditionCollection> _collections;
    QList<NCAMonitorAction> _actions;
};

#endif // NCAMONITORTRIGGER_H
