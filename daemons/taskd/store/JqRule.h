#ifndef JQRULE_H
#define JQRULE_H

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>

/// A scheduling rule (a recurring job). Status 0 active, 10 suspended,
/// 8 deleted; priority as JqJob::Priority.
struct JqRule
{
    qint64 id = -1;
    int status = 0;
    int type = 0;
    int priority = 0;
    QByteArray name;
    QByteArray script;
    QByteArray vars;
    QByteArray httpHeaders;
    QByteArray schedule;
    bool persistent = false;
    qint64 timeout = 0;
    qint64 applicationId = 0;
    QDateTime lastRun;
    QDateTime nextRun;
    QByteArray queueName;
    qint64 queueId = 0;
    int validateSsl = -1;
};

#endif // JQRULE_H
