/*
 * Splits a URI at "://" and lets the scheme decide how the rest is read: whole as a path for unix,
 * cut at its first colon into host and port for tcp and udp.
 */
#include "KURI.h"

bool KURI::parse(const QString& uri, KDebug::StreamId log)
{
    // Cleared first, so the early returns below leave isOk() false even after an earlier
    // successful parse.
    _isOk = false;
    const QString text = uri.trimmed();
    const int separator = text.indexOf(QLatin1String("://"));
    if (separator < 0) {
        KLOG(log, KDebug::KDBG1) << "Invalid uri. Missing scheme. URI" << uri;
        return false;
    }
    _scheme = text.left(separator);
    const QString remainder = text.mid(separator + 3);

    if (_scheme == QLatin1String("unix")) {
        _uriType = kUnix;
        _path = remainder;
        _isOk = true;
        return true;
    }
    if (_scheme == QLatin1String("udp")) {
        _uriType = kUdp;
    } else if (_scheme == QLatin1String("tcp")) {
        _uriType = kTcp;
    } else {
        KLOG(log, KDebug::KWARNING) << "Invalid uri:" << uri << ". Unknown scheme:" << _scheme;
        return false;
    }

    QString portText;
    const int colon = remainder.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        KLOG(log, KDebug::KWARNING) << "Invalid uri:" << uri << ".Missing port number";
        _host = remainder;
        portText = remainder;
    } else {
        _host = remainder.left(colon);
        portText = remainder.mid(colon + 1);
    }
    bool ok = false;
    const int port = portText.toInt(&ok, 10);
    _port = ok ? port : 0;
    _isOk = true;
    return true;
}
