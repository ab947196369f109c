#ifndef OXLENACCESSMANAGER_H
#define OXLENACCESSMANAGER_H

#include "KDebug.h"
#include "OxlenAccessToken.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

class KovoServerInfo;
class QSqlDatabase;

/// The toolbar's access tokens: as stored in its database (for the node
/// agent) and, per request, the selective-access decision the toolbar module
/// asks for, made from the tokens of "oxlen_selective_access.json".
class OxlenAccessManager
{
public:
    /// Every token of the table "reqbar_access_tokens", in id order. Throws
    /// KException when the table cannot be read.
    static QList<OxlenAccessToken> load(QSqlDatabase db, KDebug::StreamId log);

    /// Reads the selective-access file again when `intervalSeconds` passed
    /// since the last read (at once the first time, and when the path changes).
    /// A file that cannot be read or parsed leaves no token.
    static void reloadIfNeeded(const QString& path, KDebug::StreamId log, int intervalSeconds);
    /// Forgets the last request's decision (nothing allowed).
    static void reset();
    /// Decides for a request: allowed when a token of the file has this value,
    /// has not expired, lists the client address among its hosts (or lists
    /// none) and its base URL (if any) begins the request URL.
    static void requestInit(const KovoServerInfo& info, const QByteArray& remoteAddr, const QByteArray& url,
                            const QByteArray& token, KDebug::StreamId log);
    static bool isAllowed() { return _isAllowed; }
    static bool isCanInject() { return _canInject; }

    static bool _canRunActions;

private:
    static bool _isAllowed;
    static bool _canInject;
    static QList<OxlenAccessToken> _tokens;
    static QString _path;
    static qint64 _loadedAt;
};

#endif // OXLENACCESSMANAGER_H
