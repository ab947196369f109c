#ifndef KURI_H
#define KURI_H

#include "KDebug.h"

#include <QtCore/QString>

/// A transport address written as a URI: "unix://<path>", "tcp://<host>:<port>"
/// or "udp://<host>:<port>". No other scheme parses.
class KURI
{
public:
    enum eScheme
    {
        kUnix = 0,
        kTcp = 1,
        kUdp = 2
    };

    KURI() = default;
    virtual ~KURI() = default;

    /// Parses `uri`, logging complaints on `log`; returns whether it parsed.
    /// Fields the scheme does not use keep the values of an earlier parse.
    bool parse(const QString& uri, KDebug::StreamId log);

    const QString& getScheme() const { return _scheme; }
    const QString& getPath() const { return _path; }
    const QString& getHost() const { return _host; }
    int getPort() const { return _port; }
    const eScheme& getUriType() const { return _uriType; }
    bool isOk() const { return _isOk; }

    void setScheme(const QString& scheme) { _scheme = scheme; }
    void setPath(const QString& path) { _path = path; }
    void setHost(const QString& host) { _host = host; }
    void setPort(int port) { _port = port; }

private:
    QString _scheme;
    QString _path;
    QString _host;
    int _port = -1;
    eScheme _uriType = kUnix;
    bool _isOk = false;
};

#endif // KURI_H
