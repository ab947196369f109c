#include "KMRequest.h"

#include "KMStreamFormat.h"

#include <QtCore/QDataStream>
#include <QtCore/QTextStream>

namespace
{
QByteArray orEmptyObject(const QByteArray& text)
{
    return text.isEmpty() ? QByteArray("{}") : text;
}
} // namespace

KMRequest::KMRequest()
{
    clear();
}

void KMRequest::clear()
{
    _dbRequestId = -1;
    _scriptName = QByteArray();
    _host = QByteArray();
    _httpHost = QByteArray();
    _uri = QByteArray();
    _https = false;
    _fullUrl = QByteArray();
    _sgGET = QByteArray();
    _sgPOST = QByteArray();
    _sgRAW_POST_DATA = QByteArray();
    _sgCOOKIES = QByteArray();
    _sgFILES = QByteArray();
    _sgSERVER = QByteArray();
    _sgENV = QByteArray();
    _sgSESSION = QByteArray();
    _appId = INVALID_APP_ID;
    _varExportSuperGlobals = QByteArray();
    _requestUid = QByteArray();
    _requestComponents.clear();
    _jobId = INVALID_JOB_ID;
    _phpVersion = QByteArray();
}

void KMRequest::toByteArray(QDataStream& stream) const
{
    stream << _scriptName << _host << _httpHost << _uri << _https << _fullUrl << _sgGET << _sgPOST << _sgRAW_POST_DATA
           << _sgCOOKIES << _sgFILES << _sgSERVER << _sgENV << _sgSESSION << _varExportSuperGlobals;
    stream << static_cast<qint32>(_requestComponents.size());
    for (const auto& component : _requestComponents)
        stream << component.first << component.second;
    stream << _requestUid << _appId << _jobId << _phpVersion;
}

bool KMRequest::fromByteArray(QDataStream& stream)
{
    const auto rd = [&stream](auto& target) { return KMStreamFormat::read(stream, target); };
    if (!rd(_scriptName) || !rd(_host) || !rd(_httpHost) || !rd(_uri) || !rd(_https) || !rd(_fullUrl) || !rd(_sgGET) ||
        !rd(_sgPOST) || !rd(_sgRAW_POST_DATA) || !rd(_sgCOOKIES) || !rd(_sgFILES) || !rd(_sgSERVER) || !rd(_sgENV) ||
        !rd(_sgSESSION) || !rd(_varExportSuperGlobals))
        return false;

    _requestComponents.clear();
    qint32 count = 0;
    if (!rd(count))
        return false;
    // The count is not trusted: pairs are read one by one until the data ends.
    for (qint32 i = 0; i < count; ++i) {
        QByteArray name, value;
        if (!rd(name) || !rd(value))
            return false;
        _requestComponents.append(qMakePair(name, value));
    }
    return rd(_requestUid) && rd(_appId) && rd(_jobId) && rd(_phpVersion);
}

void KMRequest::setVarExportSuperGlobals(const QByteArray& get, const QByteArray& post, const QByteArray& server,
                                         const QByteArray& cookies)
{
    _varExportSuperGlobals.clear();
    _varExportSuperGlobals += "{";
    _varExportSuperGlobals += "\"GET\" : ";
    _varExportSuperGlobals += orEmptyObject(get);
    _varExportSuperGlobals += " , ";
    _varExportSuperGlobals += "\"POST\" : ";
    _varExportSuperGlobals += orEmptyObject(post);
    _varExportSuperGlobals += " , ";
    _varExportSuperGlobals += "\"SERVER\" : ";
    _varExportSuperGlobals += orEmptyObject(server);
    _varExportSuperGlobals += " , ";
    _varExportSuperGlobals += "\"COOKIES\" : ";
    _varExportSuperGlobals += orEmptyObject(cookies);
    _varExportSuperGlobals += "}";
}

void KMRequest::setRequestData(const QByteArray& scriptName, const QByteArray& host, const QByteArray& httpHost,
                               const QByteArray& uri, bool https, bool serverNameKnown)
{
    _scriptName = scriptName;
    _host = host;
    _httpHost = httpHost;
    _uri = uri;
    _https = https;
    if (serverNameKnown)
        _fullUrl = QByteArray(https ? "https" : "http") + "://" + httpHost + uri;
    else
        _fullUrl = QByteArray();
}

void KMRequest::setSuperGlobals(const QByteArray& get, const QByteArray& post, const QByteArray& rawPostData,
                                const QByteArray& cookies, const QByteArray& files, const QByteArray& server,
                                const QByteArray& env, const QByteArray& session)
{
    _sgGET = get;
    _sgPOST = post;
    _sgRAW_POST_DATA = rawPostData;
    _sgCOOKIES = cookies;
    _sgFILES = files;
    _sgSERVER = server;
    _sgENV = env;
    _sgSESSION = session;
}

void KMRequest::dump(QTextStream& stream) const
{
    stream << "\nRequest:"
           << "\n_scriptName: " << _scriptName << "\n_host: " << _host << "\n_httpHost: " << _httpHost
           << "\n_uri: " << _uri << "\n_https: " << static_cast<int>(_https) << "\n_fullUrl: " << _fullUrl
           << "\n_sgGET: " << _sgGET.left(_sgGET.size() - 1) << "\n_sgPOST: " << _sgPOST.left(_sgPOST.size() - 1)
           << "\n_sgRAW_POST_DATA: " << _sgRAW_POST_DATA.left(_sgRAW_POST_DATA.size() - 1)
           << "\n_sgCOOKIES: " << _sgCOOKIES.left(_sgCOOKIES.size() - 1)
           << "\n_sgFILES: " << _sgFILES.left(_sgFILES.size() - 1)
           << "\n_sgSERVER: " << _sgSERVER.left(_sgSERVER.size() - 1) << "\n_sgENV: " << _sgENV.left(_sgENV.size() - 1)
           << "\n_sgSESSION: " << _sgSESSION.left(_sgSESSION.size() - 1);
    for (const auto& component : _requestComponents)
        stream << "\n_requestComponents: " << component.first << ":" << component.second;
}
