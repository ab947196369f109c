#ifndef PAGECACHEPULSE_H
#define PAGECACHEPULSE_H

#include "KMessageBase.h"
#include "KStatsdClient.h"
#include "KTime.h"
#include "KovoServerInfo.h"

#include <QtCore/QString>

/// The per-rule statistics of one PHP process: match, hit, miss and time
/// saved, collected during a request and sent in one frame at its end.
class PageCachePulse
{
public:
    static PageCachePulse& instance();
    /// Once per process: the connection string from the directives, with
    /// "KOVO_PREFIX" replaced by the installation root.
    static void initialise(const KovoServerInfo& info);
    static bool isInitialised() { return _initialised; }

    virtual ~PageCachePulse();

    void setKovoServerInfo(const KovoServerInfo& info) { _serverInfo = info; }
    void requestInit(qint32 appId);
    void addMatchRequestMessage(qint64 ruleId, const QString& ruleName);
    void addHit(qint64 ruleId, const QString& ruleName, const QString& specificKey);
    void addMiss(qint64 ruleId, const QString& ruleName);
    void addTimeSaved(qint64 ruleId, const QString& ruleName, const QString& specificKey);
    void addMessage(const KMessagePtr& message);
    void flush();
    void clear();

    KStatsdClient& client() { return _client; }

private:
    PageCachePulse();
    void add(int counterType, qint64 ruleId, const QString& ruleName, const QByteArray& specificKey, qint64 value,
             bool withNode);

    KStatsdClient _client;
    KovoServerInfo _serverInfo;
    static bool _initialised;
    KTime _timer;
    qint32 _appId;
};

#endif // PAGECACHEPULSE_H
