#ifndef NCAAUDITREPORTERTHREAD_H
#define NCAAUDITREPORTERTHREAD_H

#include "NCAAuditReport.h"
#include "NCAConfig.h"

#include <QtCore/QList>
#include <QtCore/QThread>

class NCAWebApiClient;

/// Sends one report per ended audit step: a mail through the GUI's web API
/// when recipients are set, a form post when a URL is set. Works only on its
/// own copies and runs once.
class NCAAuditReporterThread : public QThread
{
public:
    /// Takes over the client.
    NCAAuditReporterThread(const NCAConfig& config, NCAWebApiClient* client, QList<NCAAuditReport>& reports,
                           const QString& emails, const QString& url);
    ~NCAAuditReporterThread() override;

    /// The sender of the report mails.
    static const char* const SENDER_ADDRESS;

protected:
    void run() override;

private:
    NCAConfig _config;
    NCAWebApiClient* _client;
    QList<NCAAuditReport> _reports;
    QString _emails;
    QString _url;
};

#endif // NCAAUDITREPORTERTHREAD_H
