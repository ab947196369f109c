#ifndef REQBARFUNCSTATSHANDLER_H
#define REQBARFUNCSTATSHANDLER_H

#include "KDebug.h"
#include "KEventHandler.h"
#include "KFunctionStats.h"

#include <QtCore/QHash>
#include <QtCore/QList>

struct PHPFunction;
class PHPException;

/// Turns the hook layer's call records of a request into the store's
/// per-function statistics, keeps the request's database time and the
/// database-timing flag, and records every exception PHP code throws.
class ReqbarFuncStatsHandler : public KEventHandler
{
public:
    explicit ReqbarFuncStatsHandler(KDebug::StreamId log);
    ~ReqbarFuncStatsHandler() override;

    /// The hook layer follows the store's collection decision for the request.
    void requestInit();
    /// Closes the open calls and fills the statistics and the request's times.
    void requestShutdown();
    void cleanup();

    void onPHPFunctionCreated(PHPFunction* function);
    void onDatabaseFunctionEnter(PHPFunction* function);
    void onDatabaseFunctionLeave(PHPFunction* function);
    void onException(PHPException* exception);

    qint64 dbTime() const { return _dbTime; }

private:
    /// The handler's own per-request state, the hook layer's left alone.
    void resetRequest();

    KDebug::StreamId _log;
    QHash<QByteArray, KFunctionStats>& _funcs;
    QList<PHPFunction*> _uniqueFunctions; // newest first, not owned
    qint64 _dbTime = 0;
};

#endif // REQBARFUNCSTATSHANDLER_H
