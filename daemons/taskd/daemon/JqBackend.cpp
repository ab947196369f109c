/*
 * Checks and resolves a back-end's URL once, at construction, and builds the request text for
 * single jobs. The two halves share no state: the request takes its Host value and target from the
 * job's own URL, not from a back-end object.
 */
#include "JqBackend.h"

#include "JqJob.h"
#include "JqLog.h"
#include "JqSocketServer.h"
#include "KException.h"

#include <QtCore/QUrl>

JqBackend::JqBackend(const QByteArray& text, int limit)
{
    const QUrl parsed(QString::fromUtf8(text), QUrl::TolerantMode);
    if (text.isEmpty() || !parsed.isValid())
        throw KException("url is invalid");
    // Tested before the scheme, so "web1/jobs" is reported as relative, not as a bad scheme.
    if (parsed.isRelative())
        throw KException("url is relative");
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        throw KException("invalid schema for url");
    url = text;
    host = parsed.host(QUrl::FullyDecoded).toLatin1();
    port = parsed.port(scheme == QLatin1String("https") ? 443 : 80);
    jobLimit = limit;
    address = jqResolveAddr(host.constData());
    if (address == 0xffffffffu)
        throw KException("Bad server name (cannot resolve)");
}

JqBackend::~JqBackend() = default;

QByteArray JqBackend::prepareRequest(const JqJob& job)
{
    // A redirect target replaces the script for both the Host value and the request line.
    const QByteArray text = job.redirectUrl.isEmpty() ? job.script : job.redirectUrl;
    const QUrl parsed(QString::fromUtf8(text), QUrl::TolerantMode);
    const QByteArray hostValue = parsed.host(QUrl::FullyDecoded).toUtf8() + ':' + QByteArray::number(parsed.port(80));
    QByteArray target;
    if (job.type == JqJob::TYPE_HTTP_ABSOLUTE) {
        // Sent encoded: a decoded path with a blank would break the request
        // line. The fragment is the client's own and never goes on the wire.
        target = parsed.path(QUrl::FullyEncoded).toUtf8();
        if (target.isEmpty())
            target = "/";
        if (parsed.hasQuery())
            target += '?' + parsed.query(QUrl::FullyEncoded).toUtf8();
    } else {
        target = text;
    }
    KLOG(JQ, KDebug::KDBG3) << "Preparing request -" << target;

    QByteArray request;
    request.reserve(256 + job.httpHeaders.size() + job.vars.size());
    request += job.vars.isEmpty() ? "GET " : "POST ";
    request += target + " HTTP/1.0\r\nHost: " + hostValue;
    if (!job.vars.isEmpty())
        request += "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
            + QByteArray::number(job.vars.size());
    request += "\r\nConnection: close\r\nAccept: */*\r\nX-Kovo-Job-ID: " + QByteArray::number(job.id);
    request += "\r\nX-Kovo-Job-Timeout: " + QByteArray::number(job.timeout);
    request += "\r\nUser-Agent: Kovo Server Job Queue/2019.0.0\r\n";
    // Non-empty job headers must end with their own CRLF; otherwise the next one only ends their
    // last line, and the vars would be read as headers.
    request += job.httpHeaders;
    request += "\r\n";
    request += job.vars;
    return request;
}
