/*
 * Runs an HTTP server on its own thread and lets a test configure it and read its records from
 * another. A connection's bytes gather in serve until a whole request is there; answer then splits
 * the target, has check choose status and body, records the request and sends the response.
 * Settings and records are shared under one mutex, while the port and the start error are handed
 * over once through a semaphore. The constructor returns only after listening has succeeded, and
 * the destructor stops the event loop and joins the thread before the shared state goes.
 */
#include "TestWebApiServer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QLocale>
#include <QtCore/QMap>
#include <QtCore/QMessageAuthenticationCode>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <QtCore/QAtomicInt>
#include <QtCore/QSemaphore>

#include <stdexcept>

namespace
{
const QByteArray SIGNATURE_HEADER = "x-kovo-signature";
// Compared byte for byte with the Accept header, so even a blank after the semicolon leads to 406.
const QByteArray ACCEPTED_TYPE = "application/vnd.kovo.serverapi+xml;version=1.3";
// A path without this prefix leaves the action empty, which is no known action and so ends in 404.
const QByteArray PATH_PREFIX = "/KovoServer/Api/";

// Double quotes are escaped too, which matters because parameter names are placed inside an
// attribute.
QByteArray xmlEscape(const QString& text)
{
    return text.toHtmlEscaped().toUtf8();
}

// Decodes application/x-www-form-urlencoded text the way PHP does: '+' is a
// blank, %XX a byte, pairs split at '&' and at the first '='.
QList<QPair<QString, QString>> decodeForm(const QByteArray& text)
{
    QList<QPair<QString, QString>> out;
    if (text.isEmpty())
        return out;
    for (const QByteArray& pair : text.split('&')) {
        // Empty pieces are dropped: "a=1&&b=2" gives two pairs, not three.
        if (pair.isEmpty())
            continue;
        // "a=b=c" becomes name "a" and value "b=c"; "flag" without '=' becomes a name with an
        // empty value.
        const int eq = pair.indexOf('=');
        QByteArray name = eq < 0 ? pair : pair.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        // Must come before the percent decoding: a literal plus arrives as %2B and would otherwise
        // turn into a blank as well.
        name.replace('+', ' ');
        value.replace('+', ' ');
        out.append(qMakePair(QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                             QString::fromUtf8(QByteArray::fromPercentEncoding(value))));
    }
    return out;
}

// Only the message is escaped; the code goes in as it is, so callers pass plain literals.
QByteArray errorBody(const QByteArray& code, const QString& message)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kovoServerAPIResponse><error><errorCode>" + code +
           "</errorCode><errorMessage>" + xmlEscape(message) + "</errorMessage></error></kovoServerAPIResponse>\n";
}
} // namespace

// The QThread object belongs to the thread that created it, while run and all it calls execute on
// the server thread. Hence the mutex around the fields both sides use.
class TestWebApiServer::Private : public QThread
{
public:
    // Configuration and records, shared with the test's thread.
    mutable QMutex mutex;
    QMap<QByteArray, QByteArray> keys;
    bool requireSignature = true;
    // Fixed status and body by action name; an action without an entry gets the echo answer.
    QMap<QString, QPair<int, QByteArray>> replies;
    int replyDelay = 0;
    QList<Request> requests;

    // Written by run before it releases the semaphore and not changed afterwards, so it is read
    // without the mutex. The same holds for startError.
    quint16 port = 0;
    QString startError;
    QSemaphore started;

    void run() override
    {
        // Created inside run so that the server and its sockets belong to this thread and are
        // driven by its event loop. Leaving run destroys them here too.
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost, 0)) {
            startError = server.errorString();
            started.release();
            return;
        }
        port = server.serverPort();
        // Connected without a context object, so the lambda runs directly on the server thread.
        // With this as context it would be queued to the thread that created the object.
        QObject::connect(&server, &QTcpServer::newConnection, [this, &server]() {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket* socket = server.nextPendingConnection())
                serve(socket);
        });
        // Released only after the port is set and the handler connected. The failure branch
        // releases as well, or the constructor would block for good.
        started.release();
        exec();
    }

    void serve(QTcpSocket* socket)
    {
        // Shared with the lambda because a request may arrive in several pieces; it is freed when
        // the socket and its connections go.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer]() {
            buffer->append(socket->readAll());
            Request request;
            if (!TestHttpServer::takeRequest(*buffer, request))
                return;
            // One request a connection: the answer closes it.
            buffer->clear();
            answer(socket, request);
        });
    }

    // Splits the target at the first '?': "/KovoServer/Api/emailSend?to=x" gives that path, the
    // action "emailSend" and one parameter. A POST takes its parameters from the body alone and
    // ignores the query.
    void answer(QTcpSocket* socket, Request& request)
    {
        const int q = request.target.indexOf('?');
        request.path = q < 0 ? request.target : request.target.left(q);
        const QByteArray query = q < 0 ? QByteArray() : request.target.mid(q + 1);
        request.params = decodeForm(request.method == "POST" ? request.body : query);
        if (request.path.startsWith(PATH_PREFIX))
            request.action = QString::fromUtf8(request.path.mid(PATH_PREFIX.size()));

        int status = 200;
        QByteArray body;
        {
            // Checking and recording share one lock, and both precede the sending. A client that
            // has its response will therefore find the request in the records, refused ones
            // included.
            QMutexLocker lock(&mutex);
            check(request, status, body);
            request.answeredStatus = status;
            requests.append(request);
        }
        const QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + " " + reason(status) +
                                    "\r\nContent-Type: application/vnd.kovo.serverapi+xml; charset=UTF-8"
                                    "\r\nContent-Length: " +
                                    QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        int delay;
        {
            QMutexLocker lock(&mutex);
            delay = replyDelay;
        }
        // The request is already recorded here, so a test can still see one that gets no answer.
        if (delay < 0)
            return;
        // Holds the response by value because the timer may run it after answer has returned.
        auto send = [socket, response]() {
            socket->write(response);
            socket->disconnectFromHost();
        };
        // The socket is the timer's context: if the client leaves first and the socket is deleted,
        // the delayed send is dropped.
        if (delay == 0)
            send();
        else
            QTimer::singleShot(delay, socket, send);
    }

    // Runs under the mutex: the checks the GUI makes, in its order.
    void check(Request& request, int& status, QByteArray& body) const
    {
        // The order decides which error a request with several defects gets: action first, then
        // media type, then signature.
        if (!knownActions().contains(request.action)) {
            status = 404;
            body = errorBody("unknownAction", QStringLiteral("No such action: %1").arg(QString::fromUtf8(request.path)));
            return;
        }
        if (request.header("Accept") != ACCEPTED_TYPE) {
            status = 406;
            body = errorBody("unsupportedVersion", QStringLiteral("Unsupported media type or version"));
            return;
        }
        if (request.hasHeader(SIGNATURE_HEADER)) {
            const QByteArray value = request.header(SIGNATURE_HEADER);
            // "kovo-nca;ab12" gives key name "kovo-nca" and signature "ab12". Without a semicolon
            // the whole value is the name and the signature is empty, which matches no digest.
            const int semicolon = value.indexOf(';');
            request.keyName = semicolon < 0 ? value : value.left(semicolon);
            const QByteArray signature = semicolon < 0 ? QByteArray() : value.mid(semicolon + 1);
            if (!keys.contains(request.keyName)) {
                status = 401;
                body = errorBody("unknownKey", QStringLiteral("Unknown web API key"));
                return;
            }
            const QByteArray date = request.header("Date");
            // The C locale keeps day and month names English whatever the machine's locale is.
            const QDateTime when = QLocale::c().toDateTime(QString::fromLatin1(date),
                                                             QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
            // The quoted GMT is only literal text to the parser, which yields local time. Changing
            // the specification keeps the clock reading: on a UTC+2 machine "12:00:00 GMT" becomes
            // 12:00 UTC instead of 10:00.
            QDateTime utc = when;
            utc.setTimeSpec(Qt::UTC);
            // Validity is tested separately because secsTo gives 0 for an invalid time, which
            // would pass as current. The limit works both ways: 600 seconds off is accepted, 601
            // is not.
            if (!when.isValid() || qAbs(utc.secsTo(QDateTime::currentDateTimeUtc())) > 600) {
                status = 401;
                body = errorBody("invalidDate", QStringLiteral("Date header missing, malformed or out of range"));
                return;
            }
            // The path is signed without its query, so a client that signs the full target is
            // refused.
            const QByteArray expected = expectedSignature(keys.value(request.keyName), request.header("Host"),
                                                          request.path, request.header("User-agent"), date);
            if (signature != expected) {
                status = 401;
                body = errorBody("invalidSignature", QStringLiteral("Signature does not match"));
                return;
            }
        } else if (requireSignature) {
            status = 401;
            body = errorBody("missingSignature", QStringLiteral("Request is not signed"));
            return;
        }

        // Reached only after the checks, so a fixed reply does not hide a badly signed request.
        if (replies.contains(request.action)) {
            status = replies.value(request.action).first;
            body = replies.value(request.action).second;
            return;
        }
        // Parameters are echoed in the order received, repeated names included.
        QByteArray result;
        for (const auto& p : request.params)
            result += "<param name=\"" + xmlEscape(p.first) + "\">" + xmlEscape(p.second) + "</param>";
        body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kovoServerAPIResponse><action>" + xmlEscape(request.action) +
               "</action><result>" + result + "</result></kovoServerAPIResponse>\n";
    }

    static QByteArray reason(int status)
    {
        switch (status) {
        case 200:
            return "OK";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 406:
            return "Not Acceptable";
        // Reached by codes that come from setReply, such as 500.
        default:
            return "Status";
        }
    }
};

TestWebApiServer::TestWebApiServer() : d(new Private)
{
    // The server thread runs an event loop, which needs the application object.
    if (!QCoreApplication::instance())
        throw std::runtime_error("the web API stand-in needs a QCoreApplication");
    d->start();
    // Blocks until run has either bound a port or stored its error; both can be read from here on.
    d->started.acquire();
    if (!d->startError.isEmpty()) {
        // The thread must have ended before the exception destroys its QThread object.
        d->wait();
        throw std::runtime_error(("web API stand-in cannot listen: " + d->startError).toStdString());
    }
}

TestWebApiServer::~TestWebApiServer()
{
    // Ends exec; the wait that follows keeps the members alive until run has returned.
    d->quit();
    d->wait();
}

quint16 TestWebApiServer::port() const
{
    return d->port;
}

QString TestWebApiServer::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(d->port);
}

void TestWebApiServer::setKey(const QByteArray& name, const QByteArray& value)
{
    QMutexLocker lock(&d->mutex);
    d->keys.insert(name, value);
}

bool TestWebApiServer::loadKeysFromGuiDb(const QString& sqliteFile)
{
    static QAtomicInt counter;
    // Connection names are global to the process, so each call takes a fresh one and does not
    // replace another call's connection.
    const QString connection = QStringLiteral("webapi-standin-%1").arg(counter.fetchAndAddOrdered(1));
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(sqliteFile);
        // Read-only opening makes a missing file an error; otherwise SQLite would create an empty
        // database.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("select NAME, HASH from GUI_WEBAPI_KEYS"))) {
                // Set once the query runs, so an empty table counts as success. Keys already
                // present stay unless a row has the same name.
                ok = true;
                while (query.next())
                    setKey(query.value(0).toString().toUtf8(), query.value(1).toString().toUtf8());
            }
            db.close();
        }
    }
    // Called after the inner block, because the database and query objects must be gone before
    // their connection is removed.
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

void TestWebApiServer::setRequireSignature(bool required)
{
    QMutexLocker lock(&d->mutex);
    d->requireSignature = required;
}

void TestWebApiServer::setReply(const QString& action, int status, const QByteArray& body)
{
    QMutexLocker lock(&d->mutex);
    d->replies.insert(action, qMakePair(status, body));
}

void TestWebApiServer::setReplyDelay(int milliseconds)
{
    QMutexLocker lock(&d->mutex);
    d->replyDelay = milliseconds;
}

QList<TestWebApiServer::Request> TestWebApiServer::requests() const
{
    QMutexLocker lock(&d->mutex);
    return d->requests;
}

int TestWebApiServer::requestCount() const
{
    QMutexLocker lock(&d->mutex);
    return d->requests.size();
}

TestWebApiServer::Request TestWebApiServer::lastRequest() const
{
    QMutexLocker lock(&d->mutex);
    return d->requests.isEmpty() ? Request() : d->requests.last();
}

QByteArray TestWebApiServer::expectedSignature(const QByteArray& key, const QByteArray& host, const QByteArray& uri,
                                               const QByteArray& userAgent, const QByteArray& date)
{
    const QByteArray message = host + ':' + uri + ':' + userAgent + ':' + date;
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256).toHex();
}

// Matched with case. A name absent here gets 404 even if setReply was called for it.
QStringList TestWebApiServer::knownActions()
{
    return {QStringLiteral("applicationGetStatus"), QStringLiteral("applicationSynchronize"),
            QStringLiteral("monitorGetRules"), QStringLiteral("monitorSetRule"),
            QStringLiteral("monitorRemoveRules"), QStringLiteral("sendNotification"),
            QStringLiteral("pagecacheSaveRule"), QStringLiteral("pagecacheSaveApplicationRule"),
            QStringLiteral("pagecacheRulesList"), QStringLiteral("pagecacheDeleteRulesByApplicationId"),
            QStringLiteral("emailSend"), QStringLiteral("configurationExport")};
}
