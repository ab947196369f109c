#ifndef KMREQUEST_H
#define KMREQUEST_H

#include "KMonitorDefines.h"

#include <QtCore/QByteArray>

class QDataStream;
class QTextStream;

/// The PHP request (or daemon activity) in which the events of a report happened.
class KMRequest
{
public:
    static constexpr qint32 INVALID_APP_ID = -2;
    static constexpr JobId_t INVALID_JOB_ID = -1;

    KMRequest();

    void clear();
    void toByteArray(QDataStream& stream) const;
    /// Returns false when the stream ended early or was corrupt; the items read
    /// before stay.
    bool fromByteArray(QDataStream& stream);
    void dump(QTextStream& stream) const;

    /// Builds the combined super-globals text from the GET, POST, SERVER and COOKIES texts.
    void setVarExportSuperGlobals(const QByteArray& get, const QByteArray& post, const QByteArray& server,
                                  const QByteArray& cookies);
    void setRequestData(const QByteArray& scriptName, const QByteArray& host, const QByteArray& httpHost,
                        const QByteArray& uri, bool https, bool serverNameKnown);
    void setSuperGlobals(const QByteArray& get, const QByteArray& post, const QByteArray& rawPostData,
                         const QByteArray& cookies, const QByteArray& files, const QByteArray& server,
                         const QByteArray& env, const QByteArray& session);
    void setRequestRoute(const RequestComponents_t& components) { _requestComponents = components; }

    void setRequestUid(const QByteArray& uid) { _requestUid = uid; }
    const QByteArray& getRequestUid() const { return _requestUid; }
    void setAppId(qint32 appId) { _appId = appId; }
    qint32 getAppId() const { return _appId; }
    void setPhpVersion(const QByteArray& version) { _phpVersion = version; }
    const QByteArray& getPhpVersion() const { return _phpVersion; }
    void setJobId(JobId_t jobId) { _jobId = jobId; }
    JobId_t getJobId() const { return _jobId; }
    void setDbRequestId(RequestId_t id) { _dbRequestId = id; }
    RequestId_t getDbRequestId() const { return _dbRequestId; }

    const RequestComponents_t& getRequestComponents() const { return _requestComponents; }
    const QByteArray& getVarExportSuperGlobals() const { return _varExportSuperGlobals; }
    const QByteArray& getScriptName() const { return _scriptName; }
    const QByteArray& getHost() const { return _host; }
    const QByteArray& getHttpHost() const { return _httpHost; }
    const QByteArray& getUri() const { return _uri; }
    bool getHttps() const { return _https; }
    const QByteArray& getFullUrl() const { return _fullUrl; }
    const QByteArray& getSgGET() const { return _sgGET; }
    const QByteArray& getSgPOST() const { return _sgPOST; }
    const QByteArray& getSgRAWPOSTDATA() const { return _sgRAW_POST_DATA; }
    const QByteArray& getSgCOOCKIES() const { return _sgCOOKIES; }
    const QByteArray& getSgFILES() const { return _sgFILES; }
    const QByteArray& getSgSERVER() const { return _sgSERVER; }
    const QByteArray& getSgENV() const { return _sgENV; }
    const QByteArray& getSgSESSION() const { return _sgSESSION; }

private:
    friend class KMEventsReportValuesLookup;

    RequestId_t _dbRequestId;
    QByteArray _scriptName;
    QByteArray _host;
    QByteArray _httpHost;
    QByteArray _uri;
    bool _https;
    QByteArray _fullUrl;
    QByteArray _sgGET;
    QByteArray _sgPOST;
    QByteArray _sgRAW_POST_DATA;
    QByteArray _sgCOOKIES;
    QByteArray _sgFILES;
    QByteArray _sgSERVER;
    QByteArray _sgENV;
    QByteArray _sgSESSION;
    qint32 _appId;
    QByteArray _varExportSuperGlobals;
    QByteArray _requestUid;
    RequestComponents_t _requestComponents;
    JobId_t _jobId;
    QByteArray _phpVersion;
};

#endif // KMREQUEST_H
