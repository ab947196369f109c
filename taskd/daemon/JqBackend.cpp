#include "JqBackend.h"

#include "JqSocketServer.h"
#include "KException.h"

#include <QtCore/QUrl>

JqBackend::JqBackend(const QByteArray& text, int limit)
{
    const QUrl parsed(QString::fromUtf8(text), QUrl::TolerantMode);
    if (text.isEmpty() || !parsed.isValid())
        throw KException("url is invalid");
    if (parsed.isRelative())
        throw KException("url is relative");
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        throw KException("invalid schema for url");
    url = text;
    host = parsed.host(QUrl::FullyDecoded).toLatin1();
    port = parsed.port(scheme == QLatin1String("https") ? 443 : 80);
    jobLimit = limit;
    address = jqResolveAddr(host.constData());
    if (address == 0xffffffffu)
        throw KException("Bad server name (cannot resolve)");
}

JqBackend::~JqBackend() = default;
