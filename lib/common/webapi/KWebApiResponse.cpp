#include "KWebApiResponse.h"

#include <QtXml/QDomNodeList>

KWebApiResponse::KWebApiResponse(const QByteArray& body) : _status(0)
{
    if (!setContent(body))
        clear();
}

QString KWebApiResponse::getErrorMessage() const
{
    const QDomNodeList found = elementsByTagName(QStringLiteral("errorMessage"));
    if (found.isEmpty())
        return QString();
    return found.at(0).toElement().text();
}
