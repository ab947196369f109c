#include "KSimpleURL.h"

#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslError>

namespace {

const int kDefaultTimeoutMs = 3000;
const char kContentType[] = "Content-type";

} // namespace

KSimpleURLRequestEventLoop::KSimpleURLRequestEventLoop(QNetworkReply* reply, bool validateSSL, const QString& host)
    : _theReply(reply)
    , _validateSSL(validateSSL)
    , _loopbackHost(isLoopbackHost(host))
{
}

bool KSimpleURLRequestEventLoop::isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool KSimpleURLRequestEventLoop::onlySelfSigned(const QList<QSslError>& errors, QString& errorText)
{
    bool only = true;
    for (const QSslError& error : errors) {
        if (error.error() != QSslError::SelfSignedCertificate
            && error.error() != QSslError::SelfSignedCertificateInChain) {
            errorText = error.errorString();
            only = false;
        }
    }
    return only;
}

void KSimpleURLRequestEventLoop::sslErrorsFromManager(QNetworkReply* reply, const QList<QSslError>& errors)
{
    if (!_validateSSL || reply != _theReply)
        return;
    // A self-signed certificate proves nothing about a remote host; it is
    // accepted only from this machine's own servers.
    if (!_loopbackHost) {
        if (!errors.isEmpty())
            _errorString = errors.last().errorString();
        return;
    }
    if (onlySelfSigned(errors, _errorString))
        reply->ignoreSslErrors();
}

KSimpleURL::KSimpleURL()
    : m_reply(nullptr)
    , m_status(0)
{
}

KSimpleURL::~KSimpleURL() = default;

void KSimpleURL::setHeader(const QByteArray& name, const QByteArray& value)
{
    m_headers.append(qMakePair(name, value));
}

void KSimpleURL::addQueryItem(const QByteArray& name, const QByteArray& value)
{
    // Each part ends at its first NUL byte.
    m_params.append(qMakePair(QString::fromUtf8(name.constData()), QString::fromUtf8(value.constData())));
}

QByteArray KSimpleURL::formBody() const
{
    // Encoded field by field so that "+", "%", "&" and "=" inside a value
    // arrive as they were given.
    QByteArray body;
    for (const QPair<QString, QString>& field : m_params) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(field.first) + '=' + QUrl::toPercentEncoding(field.second);
    }
    return body;
}

QByteArray KSimpleURL::fetch(const QString& url, int timeoutMs)
{
    return request(Get, url, QByteArray(), timeoutMs);
}

QByteArray KSimpleURL::post(const QString& url, const QByteArray& body, int timeoutMs)
{
    return request(Post, url, body, timeoutMs);
}

QByteArray KSimpleURL::post(const QString& url, int timeoutMs)
{
    bool hasContentType = false;
    for (const auto& header : qAsConst(m_headers))
        hasContentType = hasContentType || header.first == kContentType;
    if (!hasContentType)
        setHeader(kContentType, "application/x-www-form-urlencoded");
    return post(url, formBody(), timeoutMs);
}

QByteArray KSimpleURL::request(Method method, const QString& url, const QByteArray& body, int timeoutMs)
{
    m_reply = nullptr;
    m_output.clear();
    m_errorString.clear();
    if (method == Post)
        m_statusText.clear();
    if (timeoutMs < 1)
        timeoutMs = kDefaultTimeoutMs;

    const QUrl target(url, QUrl::TolerantMode);
    QNetworkRequest req(target);
    for (const auto& header : qAsConst(m_headers)) {
        if (header.first == kContentType)
            req.setHeader(QNetworkRequest::ContentTypeHeader, header.second);
        else
            req.setRawHeader(header.first, header.second);
    }
    // Our own PHP modules stay out of requests that the system makes itself.
    if (method == Get) {
        req.setRawHeader("OXLEN-DISABLE", "1");
        req.setRawHeader("KOVO-APM-DISABLE", "1");
    } else {
        req.setRawHeader("KOVO-REQBAR-DISABLE", "1");
    }
    if (target.scheme() == QLatin1String("https"))
        req.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    // A manager per call: no connection reuse, no cookies, no cache.
    QNetworkAccessManager manager;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    if (method == Get) {
        m_reply = manager.get(req);
        KSimpleURLRequestEventLoop loop(m_reply, true, target.host());
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(m_reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QObject::connect(&manager, &QNetworkAccessManager::sslErrors, &loop,
                         [&loop](QNetworkReply* reply, const QList<QSslError>& errors) {
                             loop.sslErrorsFromManager(reply, errors);
                         });
        timer.start(timeoutMs);
        loop.exec();
    } else {
        m_reply = manager.post(req, body);
        timer.start(timeoutMs);
        QEventLoop loop;
        loop.processEvents();
        QObject::connect(m_reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        // The reply may have ended while the pending events were served.
        if (!m_reply->isFinished() && timer.isActive())
            loop.exec();
    }

    m_status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    m_output = m_reply->readAll();
    m_errorString = m_status != 0 ? m_reply->errorString() : QStringLiteral("Timeout while reading response");
    if (m_status == 0 && m_reply->isFinished() && m_reply->error() != QNetworkReply::NoError) {
        // Ended before the time-out: the peer refused, is unknown or failed
        // the handshake. Which address and why is what the reader needs.
        const int port = target.port(target.scheme() == QLatin1String("https") ? 443 : 80);
        m_errorString += QStringLiteral(" (no reply from %1:%2: %3)")
                             .arg(target.host(), QString::number(port), m_reply->errorString());
    }
    if (method == Post) {
        m_statusText = m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
        m_replyHeaders = m_reply->rawHeaderPairs();
    }
    // An unfinished request is abandoned with the manager.
    m_reply->abort();
    delete m_reply;
    m_reply = nullptr;
    return m_output;
}
