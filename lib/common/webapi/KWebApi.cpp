#include "KWebApi.h"

#include "KException.h"
#include "KSHA256.h"
#include "KSimpleURL.h"

#include <QtCore/QDateTime>
#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrlQuery>
#include <QtXml/QDomElement>

#include <mutex>

const QByteArray KWebApi::USER_AGENT("Kovo_Http_Client/1.10");
QList<QByteArray> KWebApi::s_typeToURI;

namespace
{
std::once_flag s_typeToURIFilled;

const int GET_TIMEOUT_MS = 60000;

// host:port (or [v6]:port) of an address without scheme; anything after the authority is dropped.
QString hostOf(const QString& authority)
{
    QString host = authority.section(QLatin1Char('/'), 0, 0);
    if (host.startsWith(QLatin1Char('['))) {
        const int close = host.indexOf(QLatin1Char(']'));
        return close < 0 ? host.mid(1) : host.mid(1, close - 1);
    }
    const int colon = host.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? host : host.left(colon);
}

KWebApiResponse failedResponse(const QString& errorText)
{
    KWebApiResponse response;
    response.clear();
    QDomElement element = response.createElement(QStringLiteral("errorMessage"));
    element.appendChild(response.createTextNode(errorText));
    response.appendChild(element);
    response.setStatus(0);
    return response;
}
} // namespace

int KWebApi::s_postTimeoutMs = 10000;

KWebApi::KWebApi(const QString& serverAddr, const QString& keyName, const QString& keyValue)
    : _serverAddr(serverAddr), _keyName(keyName), _keyValue(keyValue)
{
    std::call_once(s_typeToURIFilled, []() {
        s_typeToURI = {"Api/applicationGetStatus",
                       "Api/applicationSynchronize",
                       "Api/monitorGetRules",
                       "Api/monitorSetRule",
                       "Api/monitorRemoveRules",
                       "Api/sendNotification",
                       "Api/pagecacheSaveRule",
                       "Api/pagecacheSaveApplicationRule",
                       "Api/pagecacheRulesList",
                       "Api/pagecacheDeleteRulesByApplicationId",
                       "Api/emailSend",
                       "Api/configurationExport"};
    });
}

KWebApi::~KWebApi() = default;

KWebApiResponse KWebApi::get(type webapiType, const ApiParams_t& params)
{
    return callWebapi(webapiType, params, TypeGet);
}

KWebApiResponse KWebApi::post(type webapiType, const ApiParams_t& params)
{
    return callWebapi(webapiType, params, TypePost);
}

QString KWebApi::typeToUrl(type webapiType) const
{
    if (int(webapiType) < 0 || int(webapiType) >= TYPE_COUNT || int(webapiType) >= s_typeToURI.size())
        throw KException(QStringLiteral("KWebApi::type type out of bounds"), __FILE__, __LINE__);
    return QString::fromUtf8(s_typeToURI.at(int(webapiType)));
}

QString KWebApi::getSignature(const QByteArray& key, const QString& host, const QString& uri,
                              const QString& dateString)
{
    const QString message =
        QStringLiteral("%1:%2:%3:%4").arg(host, uri, QString::fromLatin1(USER_AGENT), dateString);
    KSHA256 provider;
    return QString::fromLatin1(provider.hmacHash(message.toLocal8Bit(), key));
}

QByteArray KWebApi::getUserAgent()
{
    return USER_AGENT;
}

KWebApiResponse KWebApi::callWebapi(type webapiType, const ApiParams_t& params, method_t methodType)
{
    const QString path = QStringLiteral("/KovoServer/") + typeToUrl(webapiType);

    // The scheme the caller gave is kept: an https address is never reached over plain http.
    const bool secure = _serverAddr.startsWith(QLatin1String("https://"));
    QString url = _serverAddr + path;
    if (!secure && !url.startsWith(QLatin1String("http://")))
        url.prepend(QLatin1String("http://"));

    QString host = _serverAddr;
    host.remove(QRegularExpression(QStringLiteral("https?://")));

    // A signed request over plain http can be read and replayed on the way, so
    // it goes only to this machine.
    if (!secure && !_keyName.isEmpty() && !KSimpleURLRequestEventLoop::isLoopbackHost(hostOf(host)))
        return failedResponse(
            QStringLiteral("Refusing to send a signed web API request over plain http to %1; use https").arg(host));

    const QString date =
        QLocale::c().toString(QDateTime::currentDateTimeUtc(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));

    KSimpleURL client;
    client.setHeader("Date", date.toLocal8Bit());
    client.setHeader("User-agent", USER_AGENT);
    client.setHeader("Content-type", "application/x-www-form-urlencoded");
    client.setHeader("Accept", "application/vnd.kovo.serverapi+xml;version=1.3");
    if (!_keyName.isEmpty()) {
        const QString signature = getSignature(_keyValue.toLocal8Bit(), host, path, date);
        client.setHeader("X-Kovo-Signature", QStringLiteral("%1;%2").arg(_keyName, signature).toUtf8());
    }

    QUrlQuery query;
    for (const auto& param : params)
        query.addQueryItem(QString::fromUtf8(param.first), QString::fromUtf8(param.second));
    // The query encoder leaves '+' literal, which the GUI's form decoder reads as
    // a blank; a '+' here can only come from a name or value, so escape it.
    QByteArray encoded = query.query(QUrl::FullyEncoded).toUtf8();
    encoded.replace('+', "%2B");

    QByteArray body;
    if (methodType == TypeGet)
        body = client.fetch(url + QLatin1Char('?') + QString::fromUtf8(encoded), GET_TIMEOUT_MS);
    else
        body = client.post(url, encoded, s_postTimeoutMs);

    const int status = client.getStatus();
    if (status == 0)
        return failedResponse(client.getErrorString());
    KWebApiResponse response(body);
    response.setStatus(status);
    return response;
}
