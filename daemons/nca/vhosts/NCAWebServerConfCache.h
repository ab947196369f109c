#ifndef NCAWEBSERVERCONFCACHE_H
#define NCAWEBSERVERCONFCACHE_H

#include "KDebug.h"
#include "NCAVhost.h"

#include <QtCore/QString>

#include <memory>
#include <mutex>

class KovoServerInfo;
class NCAWebServerConfInputs;

/// The virtual hosts of a web server's configuration as its last parse found
/// them, kept until a file or directory that parse read changes: the
/// scheduler's checks parse the main configuration in every cycle (the
/// liveness check before its configuration test, the detection check for its
/// hosts), and it seldom changes. Only a parse that checks no file is kept
/// (the flags that check files or syntax make a parse of their own each
/// time), and only one that logged no problem, so that a problem is logged by
/// each parse as before. One kept parse per process; any thread.
class NCAWebServerConfCache
{
public:
    static NCAWebServerConfCache& shared();

    /// The hosts that `createParser(configFile, info, log, baseDir)` followed
    /// by `parse(flags)` gives, each a record of the caller's own.
    NCAVhost::List vhosts(const QString& configFile, const KovoServerInfo& info, KDebug::StreamId log,
                          const QString& baseDir, unsigned long flags);
    /// Parses made since the process started, kept or not (for tests).
    int parses() const;

private:
    NCAWebServerConfCache();
    ~NCAWebServerConfCache();

    mutable std::mutex _mutex;
    QString _key;
    /// Every host of the kept parse, the product's internal ones included.
    NCAVhost::List _vhosts;
    std::unique_ptr<NCAWebServerConfInputs> _inputs;
    int _parses = 0;
};

#endif // NCAWEBSERVERCONFCACHE_H
