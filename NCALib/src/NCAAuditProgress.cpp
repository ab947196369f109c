#include "NCAAuditProgress.h"

#include <QtNetwork/QHostInfo>

NCAAuditProgress::NCAAuditProgress() : _auditId(0), _user(QStringLiteral("admin")), _progress(-1) {}

NCAAuditProgress::NCAAuditProgress(int auditId, int /*nodeId*/, const QString& text, PROGRESS progress)
    : _auditId(auditId), _user(QStringLiteral("admin")), _hostName(QHostInfo::localHostName()), _progress(progress),
      _text(text)
{
}
