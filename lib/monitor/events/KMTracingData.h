#ifndef KMTRACINGDATA_H
#define KMTRACINGDATA_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

class QDataStream;

/// One trace dump file of the code tracer: which trace, where the file lies,
/// which request it traced and why. Ordinary events reports carry it at its
/// defaults; a report with the update flag set announces a dump.
class KMTracingData
{
public:
    KMTracingData();
    virtual ~KMTracingData();
    KMTracingData(const KMTracingData&) = default;
    KMTracingData& operator=(const KMTracingData&) = default;

    void clear();
    void toByteArray(QDataStream& stream) const;
    /// Returns false when the stream ended early or was corrupt; the items read
    /// before stay.
    bool fromByteArray(QDataStream& stream);
    QString toString() const;

    void setId(const qint32& id) { _id = id; }
    qint32 getId() const { return _id; }
    void setTraceId(const QByteArray& traceId) { _traceId = traceId; }
    const QByteArray& getTraceId() const { return _traceId; }
    void setFilePath(const QByteArray& filePath) { _filePath = filePath; }
    const QByteArray& getFilePath() const { return _filePath; }
    void setHost(const QByteArray& host) { _host = host; }
    const QByteArray& getHost() const { return _host; }
    void setOriginatingUrl(const QByteArray& url) { _originatingUrl = url; }
    const QByteArray& getOriginatingUrl() const { return _originatingUrl; }
    void setFinalUrl(const QByteArray& url) { _finalUrl = url; }
    const QByteArray& getFinalUrl() const { return _finalUrl; }
    void setSize(const qint32& size) { _size = size; }
    qint32 getSize() const { return _size; }
    void setReason(const qint32& reason) { _reason = reason; }
    qint32 getReason() const { return _reason; }
    void setTime(const qint32& time) { _time = time; }
    qint32 getTime() const { return _time; }
    void setNodeId(const qint32& nodeId) { _nodeId = nodeId; }
    qint32 getNodeId() const { return _nodeId; }
    void setTracingUpdate(bool update) { _tracingUpdate = update; }
    bool getTracingUpdate() const { return _tracingUpdate; }
    void setAppId(qint32 appId) { _appId = appId; }
    qint32 getAppId() const { return _appId; }
    void setIsLiteTrace(qint32 isLiteTrace) { _isLiteTrace = isLiteTrace; }
    qint32 getIsLiteTrace() const { return _isLiteTrace; }

private:
    qint32 _id;
    QByteArray _traceId;
    QByteArray _filePath;
    QByteArray _host;
    QByteArray _originatingUrl;
    QByteArray _finalUrl;
    qint32 _size;
    qint32 _reason;
    qint32 _time;
    qint32 _nodeId;
    bool _tracingUpdate;
    qint32 _appId;
    qint32 _isLiteTrace;
};

#endif // KMTRACINGDATA_H
