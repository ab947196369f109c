#ifndef KCACHECLEANER_H
#define KCACHECLEANER_H

#include <QtCore/QString>

#include <csignal>

class KDiskStorage;

/// The cache cleaner: a process forked from the one that loads the page
/// cache, which every `frequency` seconds removes the expired pages of the
/// disk store. `run` is called directly in the child; it never returns into
/// the code the child was forked from.
class KCacheCleaner
{
public:
    /// A frequency below 1 counts as 1, so the loop never spins.
    KCacheCleaner(int frequency, KDiskStorage* storage, const QString& installDir);
    ~KCacheCleaner();

    /// The loop: ends the process (status 0) when SIGTERM or SIGHUP arrives.
    [[noreturn]] void run();

    int frequency() const { return _frequency; }

private:
    KDiskStorage* _storage;
    int _frequency;
    QString _installDir;
};

/// The cleaner's SIGTERM and SIGHUP handler. It only records the signal
/// (logging or exiting from a handler can deadlock on the logger's lock);
/// the loop sees it within a second, logs and ends the process.
void doExit(int signal);

/// Set by doExit.
extern volatile std::sig_atomic_t g_cacheCleanerExitRequested;

#endif // KCACHECLEANER_H
