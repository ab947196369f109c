#ifndef TESTHTTPSERVER_H
#define TESTHTTPSERVER_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

#include <memory>

/// A plain HTTP or HTTPS server on 127.0.0.1 (random port, own thread) that
/// answers each path with a canned reply and records what it received. Needs
/// a QCoreApplication to exist.
class TestHttpServer
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray target;
        QList<QPair<QByteArray, QByteArray>> headers; // in order received
        QByteArray body;

        /// Every value of a header, compared without regard to case.
        QList<QByteArray> headerValues(const QByteArray& name) const;
        /// The first value; null when the header is absent.
        QByteArray header(const QByteArray& name) const { return headerValues(name).value(0); }
        bool hasHeader(const QByteArray& name) const { return !headerValues(name).isEmpty(); }
    };

    struct Reply
    {
        enum Mode {
            Complete, // status line, headers and body
            Silent,   // accept the request, never answer
            Partial,  // status line and headers promising more body than is sent
            Held      // status line, headers and the first half of the body; the
                      // rest once the path is released
        };
        int status = 200;
        QByteArray reason = "OK";
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        bool echoBody = false; // answer with the request's body
        Mode mode = Complete;
    };

    /// HTTPS when a certificate and key (PEM files) are given. Throws
    /// std::runtime_error when it cannot listen.
    explicit TestHttpServer(const QString& certificateFile = QString(), const QString& keyFile = QString());
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    quint16 port() const;
    /// "http://127.0.0.1:<port><path>" (https for a TLS server).
    QString url(const QString& path) const;

    /// The reply for a path (without query); other paths get 404.
    void setReply(const QByteArray& path, const Reply& reply);
    QList<Request> requests() const;
    /// Sends the rest of every Held reply of the path and answers later
    /// requests for it in full; returns once that is done.
    void release(const QByteArray& path);
    /// Plays a proxy that wants "user:password": requests without those
    /// credentials get 407 and a Basic challenge.
    void requireProxyAuthorization(const QByteArray& credentials);

    /// Makes a self-signed certificate for localhost and 127.0.0.1 with the
    /// openssl tool; false when that fails.
    static bool makeSelfSignedCertificate(const QString& directory, QString& certificateFile, QString& keyFile);

    /// Takes the first complete request (head and Content-Length body) off
    /// the front of what a connection received; false while it is incomplete.
    static bool takeRequest(QByteArray& buffer, Request& request);

    class Private;

private:
    std::unique_ptr<Private> d;
};

#endif // TESTHTTPSERVER_H
