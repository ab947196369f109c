#include "NCAAuditProgress.h"

#include <QtCore/QSysInfo>

NCAAuditProgress::NCAAuditProgress() : _auditId(0), _progress(AUDIT_PROGRESS_NONE) {}

NCAAuditProgress::NCAAuditProgress(qint32 auditId, qint32 /*nodeId*/, const QString& subject, PROGRESS progress)
    : _auditId(auditId), _user(QStringLiteral("admin")), _hostName(QSysInfo::machineHostName()),
      _progress(progress), _subject(subject)
{
}
