#ifndef REQBAREVENTHANDLER_H
#define REQBAREVENTHANDLER_H

#include "KDebug.h"
#include "KEventHandler.h"
#include "KReqbar.h"
#include "kovo_types.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVector>

struct PHPFunction;

/// The request's events for the toolbar: errors a user error handler took
/// care of, superglobal and session samples, the raw body and the request
/// headers, cookie changes, and the time of file-system and network functions.
class ReqbarEventHandler : public KEventHandler
{
public:
    /// Limits of what the store keeps (bytes).
    static constexpr int MaxRawBody = 0x1000000;
    static constexpr int MaxSuperGlobal = 0xFFFFFF;
    static constexpr int MaxSession = 0x1000000;

    ReqbarEventHandler(KDebug::StreamId log, bool collectBreakdown);
    ~ReqbarEventHandler() override;

    void collectSuperGlobalData(const char* name, KReqbar::SG_SAMPLING_TYPE sample);
    void collectSessionSuperGlobalData(KReqbar::SG_SAMPLING_TYPE sample);
    void collectHttpRawPostData();
    void collectRequestHeaders();
    /// A cookie the response sets; `deleted` when its expiry lies in the past.
    void cookieChanged(const QString& name, const QString& value, bool deleted);
    void reset();

    /// The text a body longer than the limit is cut to.
    static QByteArray cutRawBody(const QByteArray& body);
    /// "HTTP_ACCEPT_LANGUAGE" -> "Accept-Language".
    static QByteArray headerNameFromServerKey(const QByteArray& key);
    /// The header name of a server key ("HTTP_...") appended to `out`.
    static void appendHeaderName(QByteArray& out, const char* key, int size);
    /// Which session elements (by serialized size) fit in the sample, in input order.
    static QVector<bool> admitSessionEntries(const QVector<int>& sizes, qint64 limit = MaxSession);

    // Hook callbacks.
    void onSetErrorHandler(PHPFunction* function);
    void onUserErrorHandlerExited(PHPFunction* function);
    void onObStartEnter(PHPFunction* function);
    void onObStartLeave(PHPFunction* function);
    void onSessionStart(PHPFunction* function);
    void onSessionWriteClose(PHPFunction* function);
    void onFileOpFuncExit(PHPFunction* function);
    void onNetworkOpFuncExit(PHPFunction* function);

    const QByteArray& watchedHandlerClass() const { return _currentFuncClass; }
    const QByteArray& watchedHandlerName() const { return _currentFuncName; }

private:
    void setErrorHandlerFunc(const QByteArray& name);
    void setErrorHandlerLambdaFunc(const QByteArray& file, int line);
    void disconnectCurrentFunc();
    /// The serialized value, with secrets masked and the size limit applied.
    QByteArray serializeSample(const QByteArray& name, kval* value);

    KDebug::StreamId _log;
    QByteArray _currentFuncClass;
    QByteArray _currentFuncName;
    bool _isCurrentFuncLambda = false;
    struct CookieChange {
        bool deleted = false;
        QByteArray value;
    };
    QMap<QString, CookieChange> _cookieChanges;
    bool _collectBreakdown;
};

#endif // REQBAREVENTHANDLER_H
