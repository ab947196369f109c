#ifndef NCAEXTENSIONCHECKER_H
#define NCAEXTENSIONCHECKER_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

#include <atomic>

class KDbConnection;
class NCAConfig;
class NCAEventDispatcher;
class NCAExtension;

/// Compares the blueprint's extension rows of the active PHP version with
/// what the running PHP reports and raises one event per disagreement (19
/// not loaded, 20 missing, 21 not installed, 23 loaded against the
/// blueprint) on the caller's bus. Before that it records the installed PHP
/// versions in NCA_PHP_VERSIONS, at most once a minute per process.
/// One checker serves one check.
class NCAExtensionChecker
{
public:
    /// Neither the connection nor the configuration is owned.
    NCAExtensionChecker(const QString& installDir, const QString& scanDir, KDbConnection* connection,
                        NCAConfig* config);
    virtual ~NCAExtensionChecker();

    /// With a null dispatcher nothing is raised; the logs and the writes stay.
    /// Throws KException (database, or an unreachable PHP while no restart runs).
    void check(NCAEventDispatcher* dispatcher);

    /// The version scan, skipped when the last one started at most 60 s ago.
    void doUpdateAvailablePHPVersions(KDbConnectionPtr connection);
    /// The same at a given time (seconds since the epoch).
    void doUpdateAvailablePHPVersionsAt(KDbConnectionPtr connection, qint64 now);

    /// Forgets the last scan, so the next one runs (tests).
    static void resetVersionScan();

    QString installDir;
    QString scanDir;
    KDbConnection* connection;
    NCAConfig* config;

private:
    void doScanVersion(KDbConnectionPtr connection, const QString& packagesDir, const QString& activeDir,
                       const QString& name);
    void doCheckRow(NCAEventDispatcher* dispatcher, NCAExtension& blueprint, const NCAExtension* running);
    void raise(NCAEventDispatcher* dispatcher, int eventId, const QString& name);

    /// The main thread (task 40) and the scheduler thread both scan.
    static std::atomic<qint64> _lastVersionScan;
};

#endif // NCAEXTENSIONCHECKER_H
