#ifndef JQHTTPJOBWRAPPER_H
#define JQHTTPJOBWRAPPER_H

#include "JqJobWrapper.h"

#include <QtCore/QList>
#include <QtNetwork/QSslCertificate>

/// An HTTP or HTTPS job for the execution thread, with the CA certificates
/// its request is verified against (empty: Qt's defaults).
class JqHttpJobWrapper : public JqJobWrapper
{
public:
    explicit JqHttpJobWrapper(const JqJob& job)
        : JqJobWrapper(job)
    {
    }
    ~JqHttpJobWrapper() override;

    QList<QSslCertificate> caCertificates;
    /// The job's time limit; seconds until the request is sent, then
    /// milliseconds.
    qint64 timeLimit = 0;
};

#endif // JQHTTPJOBWRAPPER_H
