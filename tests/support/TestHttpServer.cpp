/*
 * Runs an HTTP or HTTPS server in its own thread, so a test can block on a client and still be
 * answered. The listener passes accepted sockets to a handler that gathers bytes, cuts complete
 * requests off the front, records them and writes the reply set for the path. Replies, requests
 * and proxy credentials are shared under one mutex; sockets, held bodies and released paths stay
 * in the server thread, so a release is queued to it. The constructor waits until the port or a
 * start error is known.
 */
#include "TestHttpServer.h"

#include <QtCore/QDir>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QSemaphore>
#include <QtCore/QSet>
#include <QtCore/QThread>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpServer>

#include <functional>
#include <stdexcept>

QList<QByteArray> TestHttpServer::Request::headerValues(const QByteArray& name) const
{
    QList<QByteArray> values;
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            values.append(h.second);
    return values;
}

namespace {

// Gives every connection (TLS when a certificate is set) to its handler.
class Listener : public QTcpServer
{
public:
    QSslCertificate certificate;
    QSslKey key;
    std::function<void(QTcpSocket*)> handler;

protected:
    // The socket goes straight to the handler and is not queued as a pending connection. The
    // handler connects its slots before control returns to the event loop, so no readyRead is
    // missed.
    void incomingConnection(qintptr descriptor) override
    {
        QTcpSocket* socket;
        if (certificate.isNull()) {
            socket = new QTcpSocket(this);
            socket->setSocketDescriptor(descriptor);
        } else {
            auto* tlsSocket = new QSslSocket(this);
            tlsSocket->setSocketDescriptor(descriptor);
            // Certificate and key must be in place before the handshake starts, since the server
            // presents them in it.
            tlsSocket->setLocalCertificate(certificate);
            tlsSocket->setPrivateKey(key);
            tlsSocket->startServerEncryption();
            socket = tlsSocket;
        }
        handler(socket);
    }
};

} // namespace

// Leaves the buffer untouched until head and body are both there, so the caller can append and try
// again. The request may already hold the head when this returns false, hence a fresh one for each
// attempt. With a head end at 35 and Content-Length 3, it needs 35 + 4 + 3 = 42 bytes, takes the
// body from 39 and leaves whatever follows for the next call.
bool TestHttpServer::takeRequest(QByteArray& buf, Request& request)
{
    const int headEnd = buf.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    // Splitting at the line feed leaves a carriage return on the lines, which the trimming takes
    // off.
    QList<QByteArray> lines = buf.left(headEnd).split('\n');
    const QList<QByteArray> first = lines.takeFirst().trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    for (const QByteArray& line : lines) {
        const int colon = line.indexOf(':');
        if (colon > 0)
            request.headers.append(qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
    }
    // An absent header yields a null value, which converts to 0: the request then ends with its
    // head.
    const int length = request.header("Content-Length").toInt();
    if (buf.size() < headEnd + 4 + length)
        return false;
    request.body = buf.mid(headEnd + 4, length);
    buf.remove(0, headEnd + 4 + length);
    return true;
}

class TestHttpServer::Private : public QThread
{
public:
    QString certificateFile;
    QString keyFile;
    bool tls = false;
    // Guards replies, proxyCredentials and requests, which both threads use. The port, the start
    // error and the context need no lock: they are written before the semaphore is released and
    // read after it is acquired.
    mutable QMutex mutex;
    QMap<QByteArray, Reply> replies;
    QByteArray proxyCredentials;
    QList<Request> requests;
    quint16 port = 0;
    QString startError;
    QSemaphore started;
    // Server thread only: the object its calls are queued to, the held
    // replies (socket, the rest of the body) by path, the released paths.
    QObject* context = nullptr;
    QMap<QByteArray, QList<QPair<QPointer<QTcpSocket>, QByteArray>>> held;
    QSet<QByteArray> released;

    void run() override
    {
        // Lives on this thread's stack, so it and the sockets it parents belong to the server
        // thread and go when the event loop ends.
        Listener listener;
        if (tls) {
            QFile cert(certificateFile), key(keyFile);
            if (cert.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly)) {
                listener.certificate = QSslCertificate(cert.readAll(), QSsl::Pem);
                listener.key = QSslKey(key.readAll(), QSsl::Rsa, QSsl::Pem);
            }
            // Catches a file that cannot be opened as well as one whose content is not valid PEM.
            if (listener.certificate.isNull() || listener.key.isNull())
                startError = QStringLiteral("cannot read the certificate or key");
        }
        listener.handler = [this](QTcpSocket* socket) { serve(socket); };
        context = &listener;
        if (startError.isEmpty() && !listener.listen(QHostAddress::LocalHost, 0))
            startError = listener.errorString();
        port = listener.serverPort();
        const bool listening = startError.isEmpty();
        // Wakes the constructor, so everything it reads must be set above. After a failed start
        // the thread ends here without an event loop.
        started.release();
        if (listening)
            exec();
    }

    void serve(QTcpSocket* socket)
    {
        // Shared with the lambda so that it lives as long as the connection: a request may arrive
        // in several pieces, or several requests in one.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer]() {
            buffer->append(socket->readAll());
            Request request;
            while (takeRequest(*buffer, request)) {
                answer(socket, request);
                request = Request();
            }
        });
    }

    // Looks up the path without its query ("/a?x=1" finds the reply for "/a") and falls back to
    // 404. The request is recorded before anything is written, so a client that has its answer
    // finds its request in the list, even one refused with 407.
    void answer(QTcpSocket* socket, const Request& request)
    {
        Reply reply;
        reply.status = 404;
        reply.reason = "Not Found";
        reply.body = "no such path";
        const int q = request.target.indexOf('?');
        const QByteArray path = q < 0 ? request.target : request.target.left(q);
        {
            QMutexLocker lock(&mutex);
            requests.append(request);
            reply = replies.value(path, reply);
            if (!proxyCredentials.isEmpty()
                && request.header("Proxy-Authorization") != "Basic " + proxyCredentials.toBase64()) {
                // As a proxy does: ask for the credentials, which the client then sends.
                reply = Reply();
                reply.status = 407;
                reply.reason = "Proxy Authentication Required";
                reply.headers = {{"Proxy-Authenticate", "Basic realm=\"test\""}};
            }
        }
        if (reply.mode == Reply::Silent)
            return;
        const QByteArray body = reply.echoBody ? request.body : reply.body;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reply.reason + "\r\n";
        for (const auto& h : reply.headers)
            head += h.first + ": " + h.second + "\r\n";
        // A partial reply with 5 bytes of body promises 1005 and leaves the socket open, so the
        // client keeps waiting for the rest.
        const int promised = reply.mode == Reply::Partial ? body.size() + 1000 : body.size();
        head += "Content-Length: " + QByteArray::number(promised) + "\r\nConnection: close\r\n\r\n";
        if (reply.mode == Reply::Held && !released.contains(path)) {
            // The full length is already promised in the head: of 5 bytes, 2 go out now and 3 wait
            // for the release.
            const int sent = body.size() / 2;
            socket->write(head + body.left(sent));
            held[path].append(qMakePair(QPointer<QTcpSocket>(socket), body.mid(sent)));
            return;
        }
        socket->write(head + body);
        if (reply.mode == Reply::Complete || reply.mode == Reply::Held)
            socket->disconnectFromHost();
    }

    void release(const QByteArray& path)
    {
        // Remembered so that later held replies for the path go out whole. Taking the entries out
        // of the map keeps a second release from sending a rest twice.
        released.insert(path);
        for (const auto& entry : held.take(path)) {
            // A client that gave up has closed its socket meanwhile.
            if (QTcpSocket* socket = entry.first.data()) {
                socket->write(entry.second);
                socket->disconnectFromHost();
            }
        }
    }
};

TestHttpServer::TestHttpServer(const QString& certificateFile, const QString& keyFile)
    : d(new Private)
{
    d->certificateFile = certificateFile;
    d->keyFile = keyFile;
    d->tls = !certificateFile.isEmpty();
    d->start();
    d->started.acquire();
    if (!d->startError.isEmpty()) {
        // The thread must have finished before the exception destroys its object.
        d->wait();
        throw std::runtime_error("TestHttpServer: " + d->startError.toStdString());
    }
}

TestHttpServer::~TestHttpServer()
{
    d->quit();
    d->wait();
}

quint16 TestHttpServer::port() const
{
    return d->port;
}

QString TestHttpServer::url(const QString& path) const
{
    // The path is filled in last, so a percent sequence in it, such as %20, is not taken for a
    // placeholder.
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(d->tls ? "https" : "http").arg(d->port).arg(path);
}

void TestHttpServer::requireProxyAuthorization(const QByteArray& credentials)
{
    QMutexLocker lock(&d->mutex);
    d->proxyCredentials = credentials;
}

void TestHttpServer::setReply(const QByteArray& path, const Reply& reply)
{
    QMutexLocker lock(&d->mutex);
    d->replies.insert(path, reply);
}

void TestHttpServer::release(const QByteArray& path)
{
    // Blocks until the server thread has run the call, which is why it must not be made from that
    // thread: it would wait for itself.
    QMetaObject::invokeMethod(d->context, [this, path] { d->release(path); }, Qt::BlockingQueuedConnection);
}

QList<TestHttpServer::Request> TestHttpServer::requests() const
{
    QMutexLocker lock(&d->mutex);
    return d->requests;
}

// Sets both paths even when it fails. The key is RSA and unencrypted (-nodes), as the server reads
// it without a passphrase, and the address is among the alternative names because url() uses
// 127.0.0.1.
bool TestHttpServer::makeSelfSignedCertificate(const QString& directory, QString& certificateFile, QString& keyFile)
{
    certificateFile = QDir(directory).filePath(QStringLiteral("server.crt"));
    keyFile = QDir(directory).filePath(QStringLiteral("server.key"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                   QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1"), QStringLiteral("-keyout"), keyFile,
                   QStringLiteral("-out"), certificateFile});
    return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0
        && QFile::exists(certificateFile);
}
