#ifndef KSIMPLEURL_H
#define KSIMPLEURL_H

#include <QtCore/QByteArray>
#include <QtCore/QEventLoop>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QString>

class QNetworkReply;
class QSslError;

typedef QList<QPair<QByteArray, QByteArray>> KHeadersList_t;

/// The wait of a GET: ends with the reply or the time-out, and lets a TLS
/// handshake go on past a self-signed certificate of a loopback host only.
class KSimpleURLRequestEventLoop : public QEventLoop
{
public:
    KSimpleURLRequestEventLoop(QNetworkReply* reply, bool validateSSL, const QString& host);

    void sslErrorsFromManager(QNetworkReply* reply, const QList<QSslError>& errors);
    QString getErrorString() const { return _errorString; }

    /// True when every error is about a self-signed certificate; otherwise
    /// errorText gets the text of the last other error.
    static bool onlySelfSigned(const QList<QSslError>& errors, QString& errorText);
    /// "localhost" or a loopback address literal.
    static bool isLoopbackHost(const QString& host);

private:
    QNetworkReply* _theReply;
    QString _errorString;
    bool _validateSSL;
    bool _loopbackHost;
};

/// One blocking HTTP or HTTPS request at a time (GET, POST of a body, form
/// POST). Failures show only in the results: success is judged by getStatus().
class KSimpleURL : public QObject
{
public:
    KSimpleURL();
    ~KSimpleURL() override;

    /// Kept for every later request of this object; a later pair of the same
    /// name wins.
    void setHeader(const QByteArray& name, const QByteArray& value);
    /// A form field for post(url, timeoutMs); kept for every later form post.
    void addQueryItem(const QByteArray& name, const QByteArray& value);

    /// A time-out below 1 means 3000 ms, counted from sending the request.
    QByteArray fetch(const QString& url, int timeoutMs);
    QByteArray post(const QString& url, const QByteArray& body, int timeoutMs);
    QByteArray post(const QString& url, int timeoutMs);

    int getStatus() { return m_status; }
    QString getErrorString() { return m_errorString; }
    QByteArray getStatusText() const { return m_statusText; }
    KHeadersList_t getReplyHeaders() const { return m_replyHeaders; }
    KHeadersList_t getHeaders() { return m_headers; }

    /// The form body: every field percent-encoded on its own, joined by "&".
    QByteArray formBody() const;

private:
    enum Method { Get, Post };
    QByteArray request(Method method, const QString& url, const QByteArray& body, int timeoutMs);

    QNetworkReply* m_reply;
    QByteArray m_output;
    int m_status;
    QString m_errorString;
    KHeadersList_t m_headers;
    QList<QPair<QString, QString>> m_params;
    QByteArray m_statusText;
    KHeadersList_t m_replyHeaders;
};

#endif // KSIMPLEURL_H
