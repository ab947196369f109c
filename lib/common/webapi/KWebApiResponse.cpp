#include "KWebApiResponse.h"

#include "KXmlNestingCheck.h"

#include <QtXml/QDomNodeList>

KWebApiResponse::KWebApiResponse(const QByteArray& body) : _status(0)
{
    // A reply from the network: the DOM recurses with its nesting.
    if (KXmlNestingCheck::check(body) != KXmlNestingCheck::Readable || !setContent(body))
        clear();
}

QString KWebApiResponse::getErrorMessage() const
{
    const QDomNodeList found = elementsByTagName(QStringLiteral("errorMessage"));
    if (found.isEmpty())
        return QString();
    return found.at(0).toElement().text();
}
