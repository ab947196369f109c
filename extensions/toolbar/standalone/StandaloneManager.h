#ifndef STANDALONEMANAGER_H
#define STANDALONEMANAGER_H

#include "KDebug.h"

#include <QtCore/QString>

#include <ctime>
#include <functional>

class StandaloneConfigMaker;

/// The upkeep a standalone site does itself, paced by stamp files in the
/// site's tmp directory that all its workers share: the toolbar's allowed
/// hosts refreshed from the valid access tokens (at most once a minute), and
/// the toolbar database's clean-up script run about once an hour.
class StandaloneManager
{
public:
    static StandaloneManager& get();

    StandaloneConfigMaker& getConfigHelper();
    bool isRunningOnAzure() const;
    void updateTokens(KDebug::StreamId log);
    void cleanupDatabase(KDebug::StreamId log);
    /// Unix seconds for the stamps; replaceable so that tests can step over periods.
    void setClock(const std::function<qint64()>& clock);

protected:
    time_t getFileTimestamp(const QString& path, KDebug::StreamId log) const;
    void updateFileTimestamp(const QString& path, KDebug::StreamId log) const;
    bool isTokensTime(KDebug::StreamId log) const;
    bool isCleanupTime(KDebug::StreamId log) const;
    void updateCleanupTimestamp(KDebug::StreamId log) const;

private:
    StandaloneManager();
    qint64 now() const { return _clock(); }
    /// Whether the stamp "<root>/tmp/<stamp>" is more than `period` seconds old;
    /// a missing stamp is made now.
    bool isDue(const char* stamp, qint64 period, bool dueWhenMissing, KDebug::StreamId log) const;
    /// The new allowed-hosts value into the toolbar ini file and memory.
    void storeAllowedHosts(const QString& hosts, KDebug::StreamId log) const;

    std::function<qint64()> _clock;
};

#endif // STANDALONEMANAGER_H
