#ifndef NCAAUDITREPORT_H
#define NCAAUDITREPORT_H

#include <QtCore/QDateTime>
#include <QtCore/QString>

/// One ended step of an audited action, as a report mail or post carries it.
class NCAAuditReport
{
public:
    NCAAuditReport();
    virtual ~NCAAuditReport();

    quint32 _auditId = 0;
    QString _origin;
    QString _userName;
    quint32 _auditType = 0;
    /// 2 ended successfully, 3 ended with failure.
    quint32 _progress = 0;
    /// When the node wrote the ended step.
    QDateTime _time;
    QString _extraData;
};

#endif // NCAAUDITREPORT_H
