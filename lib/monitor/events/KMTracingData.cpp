#include "KMTracingData.h"

#include "KMStreamFormat.h"

#include <QtCore/QDataStream>

KMTracingData::KMTracingData()
{
    clear();
}

KMTracingData::~KMTracingData() = default;

void KMTracingData::clear()
{
    _id = -1;
    _traceId = QByteArray();
    _filePath = QByteArray();
    _host = QByteArray();
    _originatingUrl = QByteArray();
    _finalUrl = QByteArray();
    _size = -1;
    _reason = -1;
    _time = -1;
    _nodeId = -1;
    _tracingUpdate = false;
    _appId = -1;
    _isLiteTrace = 0;
}

void KMTracingData::toByteArray(QDataStream& stream) const
{
    stream << _id << _traceId << _filePath << _host << _originatingUrl << _finalUrl << _size << _reason << _time
           << _nodeId << _tracingUpdate << _appId << _isLiteTrace;
}

bool KMTracingData::fromByteArray(QDataStream& stream)
{
    const auto rd = [&stream](auto& target) { return KMStreamFormat::read(stream, target); };
    return rd(_id) && rd(_traceId) && rd(_filePath) && rd(_host) && rd(_originatingUrl) && rd(_finalUrl) && rd(_size) &&
           rd(_reason) && rd(_time) && rd(_nodeId) && rd(_tracingUpdate) && rd(_appId) && rd(_isLiteTrace);
}

QString KMTracingData::toString() const
{
    QString text;
    const auto line = [&text](const char* label, const QString& value) {
        text += QLatin1String(label);
        text += value;
        text += QLatin1Char('\n');
    };
    line("ID             : ", QString::number(_id));
    line("Trace ID       : ", QString::fromUtf8(_traceId));
    line("Filepath       : ", QString::fromUtf8(_filePath));
    line("Host           : ", QString::fromUtf8(_host));
    line("Originating URL: ", QString::fromUtf8(_originatingUrl));
    line("Final URL      : ", QString::fromUtf8(_finalUrl));
    line("Size           : ", QString::number(_size));
    line("Reason         : ", QString::number(_reason));
    line("Time           : ", QString::number(_time));
    line("Node ID        : ", QString::number(_nodeId));
    line("App ID         : ", QString::number(_appId));
    line("Is Lite Trace  : ", QString::number(_isLiteTrace));
    return text;
}
