#ifndef NCAAUDITPROGRESS_H
#define NCAAUDITPROGRESS_H

#include <QtCore/QString>

/// One reported step of an audited operation on this node: the audit writer
/// turns it into one NCA_AUDIT_PROGRESS row (audit id, progress, extra data).
class NCAAuditProgress
{
public:
    enum PROGRESS : qint32
    {
        AUDIT_PROGRESS_NONE = -1,
        AUDIT_PROGRESS_REQUESTED = 0,
        AUDIT_PROGRESS_STARTED = 1,
        AUDIT_PROGRESS_ENDED_OK = 2,
        AUDIT_PROGRESS_ENDED_FAILED = 3
    };

    /// Audit id 0, progress none, every text empty.
    NCAAuditProgress();
    /// The node id is accepted and not kept: the writer stamps its own. The
    /// user is "admin" and the host name the one the system reports now.
    NCAAuditProgress(qint32 auditId, qint32 nodeId, const QString& subject, PROGRESS progress);

    qint32 getAuditId() const { return _auditId; }
    PROGRESS getProgress() const { return _progress; }
    const QString& getExtraData() const { return _extraData; }
    const QString& getSubject() const { return _subject; }

    // Public: the engine keeps a working copy and changes its progress
    // between writes; producers set the user and extra data directly.
    qint32 _auditId;
    QString _user;
    QString _hostName;
    PROGRESS _progress;
    QString _subject;
    /// Two characters or fewer make the writer copy the audit entry's own.
    QString _extraData;
};

#endif // NCAAUDITPROGRESS_H
