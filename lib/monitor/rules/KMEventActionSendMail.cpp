#include "KMEventActionSendMail.h"

#include "KException.h"
#include "KMEventsReport.h"
#include "KMGlobalConfig.h"
#include "MonitorLog.h"
#include "NCAWebApiClient.h"

const char* const KMEventActionSendMail::SENDER_ADDRESS = "monitor@kovo-server.local";
const char* const KMEventActionSendMail::SENDER_NAME = "Kovo Server Monitor";

KMEventActionSendMail::KMEventActionSendMail(const QByteArray& sendMailTo, qint32 frequancy)
    : KMEventAction(frequancy), _prepared(false), _sendMailTo(sendMailTo)
{
}

KMEventActionSendMail::~KMEventActionSendMail() = default;

KMActionInstructions KMEventActionSendMail::getActionInstructions() const
{
    return KMActionInstructions(true, _frequancy, _sendMailTo, QString(), 0);
}

bool KMEventActionSendMail::isPrepared() const
{
    QMutexLocker lock(&_mutex);
    return _prepared;
}

QByteArray KMEventActionSendMail::getSubject() const
{
    QMutexLocker lock(&_mutex);
    return _subject;
}

QByteArray KMEventActionSendMail::getMessage() const
{
    QMutexLocker lock(&_mutex);
    return _message;
}

void KMEventActionSendMail::preExecute(KMEventsReport* eventsReport)
{
    kDebug3(MON_LOG) << "KMEventActionSendMail::preExecute";
    QMutexLocker lock(&_mutex);
    if (_prepared) {
        kDebug1(MON_LOG) << "KMEventActionSendMail::preExecute-> Already Prepared. Nothing to do";
        return;
    }
    if (!eventsReport || eventsReport->isEmpty())
        return;
    const KMEvent& event = eventsReport->getCurrentEvent();
    const IssueId_t issueId = event.getClusterIssueId();
    if (issueId == -1) {
        kDebug1(MON_LOG) << "KMEventActionSendMail::preExecute-> Issue Id is -1. Nothing to do";
        return;
    }
    _prepared = true;
    _message = QByteArray::number(event.getEventId());
    _subject = "[Kovo Server Issue - " + QByteArray::number(issueId) + "] " + event.getMatchedRuleName();
}

void KMEventActionSendMail::execute()
{
    QByteArray subject;
    QByteArray message;
    {
        QMutexLocker lock(&_mutex);
        if (!_prepared) {
            kDebugNotice(MON_LOG) << "Mail was not prepared. Not Sending";
            return;
        }
        subject = _subject;
        message = _message;
    }
    kDebug1(MON_LOG) << "Sent email to" << _sendMailTo;
    try {
        doSendEmailWebApi(subject, message);
    } catch (const KException& e) {
        kDebugWarning(MON_LOG) << "Failed to send mail. " << e.what();
    }
}

void KMEventActionSendMail::doSendEmailWebApi(const QByteArray& subject, const QByteArray& message)
{
    const KMGlobalConfig& config = KMGlobalConfig::get();
    const QString address =
        QStringLiteral("%1:%2").arg(config.getWebserverIp(), QString::number(config.getUiWebserverPort()));
    NCAWebApiClient client(MON_LOG, address, config.getWebapiKey(), config.getEtcDir(), config.getDataDir());
    kDebug1(MON_LOG) << "Sending email using Web API to" << address;

    QList<QPair<QByteArray, QByteArray>> params;
    params.append(qMakePair(QByteArray("eventGroupId"), message));
    client.sendEmail(QStringLiteral("event"), QString::fromUtf8(_sendMailTo), QString(),
                     QString::fromLatin1(SENDER_ADDRESS), QString::fromLatin1(SENDER_NAME),
                     QString::fromUtf8(subject), QString(), QString(), params);
}
