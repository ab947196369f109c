#include "KHttpReply.h"

#include <QtNetwork/QNetworkReply>

int KHttpReply::getHttpStatus() const
{
    return _reply ? _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}
