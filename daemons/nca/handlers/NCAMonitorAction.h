#ifndef NCAMONITORACTION_H
#define NCAMONITORACTION_H

#include "KDbConnectionPtr.h"

#include <QtCore/QList>
#include <QtCore/QString>

class KJSONElement;
class QSqlRecord;

/// One row of NCA_MONITOR_ACTIONS: what a trigger does when it fires. The
/// type codes are the GUI's, passed through unchanged.
class NCAMonitorAction
{
public:
    NCAMonitorAction() = default;
    /// Reads the columns by position: the table's column order is the contract.
    explicit NCAMonitorAction(const QSqlRecord& record);

    static QList<NCAMonitorAction> loadByTriggerId(KDbConnectionPtr conn, int triggerId);

    /// The action object of the rules file.
    KJSONElement toJSON() const;

    int getActionId() const { return _actionId; }
    int getTriggerId() const { return _triggerId; }
    int getActionType() const { return _actionType; }
    const QString& getActionUrl() const { return _actionUrl; }
    const QString& getSendTo() const { return _sendTo; }
    int getDuration() const { return _duration; }

private:
    int _actionId = 0;
    int _triggerId = 0;
    int _actionType = -1;
    QString _actionUrl;
    QString _sendTo;
    int _duration = 0;
};

#endif // NCAMONITORACTION_H
