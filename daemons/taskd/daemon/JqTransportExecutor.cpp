#include "JqTransportExecutor.h"

#include "JqBackend.h"
#include "JqCliJobWrapper.h"
#include "JqJobSenderObject.h"
#include "JqConfig.h"
#include "JqDb.h"
#include "JqEventLoop.h"
#include "JqHttpTransport.h"
#include "JqJob.h"
#include "JqLog.h"
#include "JqScheduler.h"

#include <QtCore/QUrl>

bool JqTransportExecutor::startHttpJob(const JqJob& job, JqBackend* backend)
{
    if (!JqConfig::instance()->getBoolValue("keep_http_mechanism")) {
        // The execution thread needs a whole URL: a relative job goes to its
        // back-end's address.
        JqJob whole = job;
        const QByteArray text = job.redirectUrl.isEmpty() ? job.script : job.redirectUrl;
        const QUrl url(QString::fromUtf8(text), QUrl::TolerantMode);
        if (url.host().isEmpty() && backend)
            whole.redirectUrl =
                QUrl(QString::fromUtf8(backend->url), QUrl::TolerantMode).resolved(url).toString().toUtf8();
        jqRunOnLoopThread([whole] { jqStartHttpsJob(whole); });
        return true;
    }
    const QByteArray request = JqBackend::prepareRequest(job);
    // A round's start (no redirect: a redirect's caller must learn at once
    // that its connection failed) connects on a socket thread; a
    // connection that cannot be made fails the job as the round would.
    if (jqOnLoopThread()) {
        if (!job.redirectUrl.isEmpty())
            return jqStartConnection(backend->address, backend->port, job, request.constData(), request.size()) == 1;
        jqStartConnectionLater(backend->address, backend->port, job, request,
                               QStringLiteral("Cannot connect to %1").arg(QString::fromLatin1(backend->host)));
        return true;
    }
    // A redirect or a retry handled on another thread: sockets and events
    // belong to the loop, so the start is handed to it.
    const uint32_t address = backend->address;
    const int port = backend->port;
    jqRunOnLoopThread([address, port, job, request] {
        if (jqStartConnection(address, port, job, request.constData(), request.size()) != 1)
            JqScheduler::handleJobFailedOnStart(job, QStringLiteral("Cannot connect to %1").arg(QString::fromUtf8(job.script)));
    });
    return true;
}

void JqTransportExecutor::startHttpsJob(const JqJob& job)
{
    jqRunOnLoopThread([job] { jqStartHttpsConnection(job); });
}

void JqTransportExecutor::startCliJob(const JqJob& job)
{
    JqJobSenderObject::instance()->putNewCliJob(new JqCliJobWrapper(job));
}
