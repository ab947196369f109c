#ifndef KWEBAPI_H
#define KWEBAPI_H

#include "KWebApiResponse.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

/// One signed request to an action of the management GUI's web API. The
/// request names a key and carries an HMAC-SHA256 of host, path, user agent
/// and date under that key's value, which the GUI holds as well. The key value
/// is used only as the HMAC key: it is never sent, logged or printed.
class KWebApi
{
public:
    enum type {
        applicationGetStatus = 0,
        applicationSynchronize = 1,
        monitorGetRules = 2,
        monitorSetRule = 3,
        monitorRemoveRules = 4,
        sendNotification = 5,
        pagecacheSaveRule = 6,
        pagecacheSaveApplicationRule = 7,
        pagecacheRulesList = 8,
        pagecacheDeleteRulesByApplicationId = 9,
        emailSend = 10,
        configurationExport = 11,
        TYPE_COUNT = 12
    };
    enum method_t { TypePost = 0, TypeGet = 1 };
    /// (name, value) pairs of UTF-8 text; order and repeated names are kept.
    typedef QList<QPair<QByteArray, QByteArray>> ApiParams_t;

    /// serverAddr is host:port (a leading "http://" or "https://" is accepted);
    /// an empty keyName sends unsigned requests.
    KWebApi(const QString& serverAddr, const QString& keyName, const QString& keyValue);
    ~KWebApi();

    KWebApiResponse get(type webapiType, const ApiParams_t& params);
    KWebApiResponse post(type webapiType, const ApiParams_t& params);
    /// Sends the request and waits for the reply (GET 60 s, POST 10 s). Never
    /// throws for a failed transfer: the response then has status 0 and a
    /// single "errorMessage" element with the reason.
    KWebApiResponse callWebapi(type webapiType, const ApiParams_t& params, method_t methodType);

    /// The action's path, e.g. "Api/emailSend"; throws KException for an unknown action.
    QString typeToUrl(type webapiType) const;

    /// 64 lower-case hex characters: HMAC-SHA256 of "host:uri:userAgent:date" under key.
    static QString getSignature(const QByteArray& key, const QString& host, const QString& uri,
                                const QString& dateString);
    static QByteArray getUserAgent();
    /// How long a POST waits for its reply (ms): 10 s unless a test shortens it.
    static void setPostTimeoutMs(int ms) { s_postTimeoutMs = ms; }
    static int postTimeoutMs() { return s_postTimeoutMs; }

    static const QByteArray USER_AGENT;

private:
    KWebApi(const KWebApi&) = delete;
    KWebApi& operator=(const KWebApi&) = delete;

    static QList<QByteArray> s_typeToURI;
    static int s_postTimeoutMs;

    QString _serverAddr;
    QString _keyName;
    QString _keyValue;
};

#endif // KWEBAPI_H
