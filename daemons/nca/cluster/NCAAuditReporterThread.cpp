/*
 * Walks the ended audit steps in list order and sends each by mail, by form post, or by both,
 * before it turns to the next. An empty _emails or _url switches that channel off for the whole
 * run.
 */
#include "NCAAuditReporterThread.h"

#include "KSimpleURL.h"
#include "NCALog.h"
#include "NCAWebApiClient.h"

const char* const NCAAuditReporterThread::SENDER_ADDRESS = "no-reply@localhost";

// The list is copied into _reports, so the caller may change its own afterwards. There is no
// QObject parent, so no parent deletes the thread.
NCAAuditReporterThread::NCAAuditReporterThread(const NCAConfig& config, NCAWebApiClient* client,
                                               QList<NCAAuditReport>& reports, const QString& emails,
                                               const QString& url)
    : QThread(nullptr), _config(config), _client(client), _reports(reports), _emails(emails), _url(url)
{
}

NCAAuditReporterThread::~NCAAuditReporterThread()
{
    // run() uses the client, so the thread must have finished before the object is destroyed.
    delete _client;
}

void NCAAuditReporterThread::run()
{
    KLOG(NCA_LOG, KDebug::KDBG2) << "Starting NCAAuditReporterThread";
    // qAsConst keeps the loop from detaching the shared list.
    for (const NCAAuditReport& report : qAsConst(_reports)) {
        const QByteArray type = QByteArray::number(report._auditType);
        const QByteArray time = report._time.toLocalTime().toString(Qt::TextDate).toLocal8Bit();
        // Just 2 reads as "Successful"; 3, like any other value, gives "Failed".
        const QByteArray outcome = report._progress == 2 ? "Successful" : "Failed";
        if (!_emails.isEmpty()) {
            NCAWebApiClient::TemplateParams_t params;
            // "time" is text in the node's local zone, while "timestamp" holds the same moment as
            // epoch seconds, independent of zone.
            params << qMakePair(QByteArray("type"), type)
                   << qMakePair(QByteArray("id"), QByteArray::number(report._auditId))
                   << qMakePair(QByteArray("origin"), report._origin.toLocal8Bit())
                   << qMakePair(QByteArray("username"), report._userName.toLocal8Bit())
                   << qMakePair(QByteArray("time"), time)
                   << qMakePair(QByteArray("timestamp"), QByteArray::number(report._time.toSecsSinceEpoch()))
                   << qMakePair(QByteArray("outcome"), outcome)
                   << qMakePair(QByteArray("extraData"), report._extraData.toLocal8Bit());
            _client->sendEmail(QStringLiteral("audit"), _emails, QString(), QString::fromLatin1(SENDER_ADDRESS),
                               QStringLiteral("Kovo Audit Report"), QStringLiteral("Kovo Audit Report"), QString(),
                               QString(), params);
        }
        if (!_url.isEmpty()) {
            // A new object per report keeps one report's fields out of the next post.
            KSimpleURL post;
            post.addQueryItem("type", type);
            post.addQueryItem("origin", report._origin.toLocal8Bit());
            post.addQueryItem("username", report._userName.toLocal8Bit());
            post.addQueryItem("time", time);
            post.addQueryItem("outcome", outcome);
            post.addQueryItem("extraData", report._extraData.toLocal8Bit());
            post.post(_url, 10000);
        }
    }
}
