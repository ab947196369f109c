#ifndef NCAAUDITPROGRESS_H
#define NCAAUDITPROGRESS_H

#include <QtCore/QString>

/// One step of an audited action on this node, as the audit writer stores it.
class NCAAuditProgress
{
public:
    enum PROGRESS
    {
        TAKEN_UP = 0,
        STARTED = 1,
        ENDED_SUCCESSFULLY = 2,
        ENDED_WITH_FAILURE = 3
    };

    NCAAuditProgress();
    /// The node id is not kept: the writer stamps its own.
    NCAAuditProgress(int auditId, int nodeId, const QString& text, PROGRESS progress);

    int getAuditId() const { return _auditId; }
    int getProgress() const { return _progress; }
    const QString& getExtraData() const { return _extraData; }
    const QString& getText() const { return _text; }

    int _auditId;
    QString _user;
    QString _hostName;
    int _progress;
    QString _text;
    /// Producers assign it directly; empty lets the writer copy the action's details.
    QString _extraData;
};

#endif // NCAAUDITPROGRESS_H
