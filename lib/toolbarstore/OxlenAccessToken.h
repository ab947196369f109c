#ifndef OXLENACCESSTOKEN_H
#define OXLENACCESSTOKEN_H

#include <QtCore/QString>

class KJSONElement;

/// One access token of the toolbar: who may see the toolbar (allowed hosts,
/// base URL) until when (seconds since the epoch).
class OxlenAccessToken
{
public:
    qint64 expiryTime() const { return _ttl; }
    /// The token as the toolbar's module reads it from the selective-access file.
    KJSONElement toJson() const;

    qint64 _id = 0;
    QString _name;
    QString _token;
    bool _runActions = false;
    bool _inject = false;
    QString _allowedHosts;
    QString _baseUrl;
    qint64 _ttl = 0;
};

#endif // OXLENACCESSTOKEN_H
