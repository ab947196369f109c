#ifndef TESTWEBAPISERVER_H
#define TESTWEBAPISERVER_H

#include "TestHttpServer.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

#include <memory>

/// A stand-in for the management GUI's web API: an HTTP server on 127.0.0.1
/// (random port, own thread) that checks every request's signature header the
/// way the GUI does and answers in XML. Success: status 200 and
///   <kovoServerAPIResponse><action>NAME</action><result>...</result></kovoServerAPIResponse>
/// where the result echoes the parameters as <param name="...">value</param>.
/// Errors: the status below and
///   <kovoServerAPIResponse><error><errorCode>CODE</errorCode><errorMessage>TEXT</errorMessage></error></kovoServerAPIResponse>
///
/// | status | errorCode            | when                                                  |
/// | 401    | missingSignature     | no "X-Kovo-Signature" while signatures are required   |
/// | 401    | unknownKey           | the key name is not among the known keys              |
/// | 401    | invalidSignature     | the HMAC does not match                               |
/// | 401    | invalidDate          | "Date" not in the signed form or more than 10 min off |
/// | 406    | unsupportedVersion   | "Accept" is not the API's media type                  |
/// | 404    | unknownAction        | the path is not /KovoServer/Api/<known action>        |
class TestWebApiServer
{
public:
    /// One request as the server received it: method ("GET" or "POST"),
    /// target (path and query as on the request line), headers and body, and
    /// what the server made of them.
    struct Request : TestHttpServer::Request
    {
        QByteArray path;                             // without the query
        QList<QPair<QString, QString>> params;       // decoded query (GET) or form body (POST)
        QString action;                              // the path's last segment
        QByteArray keyName;                          // from the signature header
        int answeredStatus = 0;
    };

    /// Starts listening; throws std::runtime_error when it cannot. Needs a
    /// QCoreApplication to exist.
    TestWebApiServer();
    ~TestWebApiServer();
    TestWebApiServer(const TestWebApiServer&) = delete;
    TestWebApiServer& operator=(const TestWebApiServer&) = delete;

    quint16 port() const;
    /// "127.0.0.1:<port>", the form callers pass as the GUI's address.
    QString address() const;

    /// Adds or replaces a key (name and value, as the GUI keeps them).
    void setKey(const QByteArray& name, const QByteArray& value);
    /// Loads the keys from GUI_WEBAPI_KEYS (NAME, HASH) of an SQLite file, as
    /// the GUI does; false when the file or table cannot be read.
    bool loadKeysFromGuiDb(const QString& sqliteFile);
    /// When false, requests without a signature header are accepted (a present
    /// header is still checked). True by default.
    void setRequireSignature(bool required);
    /// A fixed answer (status and raw body) for an action, after the checks pass.
    void setReply(const QString& action, int status, const QByteArray& body);
    /// Holds every answer back by this many milliseconds (0: answer at once;
    /// negative: never answer, keep the connection open).
    void setReplyDelay(int milliseconds);

    QList<Request> requests() const;
    int requestCount() const;
    /// The last request; an empty one when none came.
    Request lastRequest() const;

    /// The expected signature: lower-case hex HMAC-SHA256 of
    /// host:uri:userAgent:date under the key, computed independently of the
    /// library under test.
    static QByteArray expectedSignature(const QByteArray& key, const QByteArray& host, const QByteArray& uri,
                                        const QByteArray& userAgent, const QByteArray& date);
    /// The actions the GUI serves under /KovoServer/Api/.
    static QStringList knownActions();

    class Private;

private:
    std::unique_ptr<Private> d;
};

#endif // TESTWEBAPISERVER_H
