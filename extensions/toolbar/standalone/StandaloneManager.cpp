/*
 * Paces two recurring jobs with stamp files that hold Unix seconds, so that all workers of a site
 * share one schedule. The token job gathers the hosts of valid tokens into one sorted list and
 * stores it in the toolbar ini file and in the process's globals. The clean-up job runs a PHP
 * script and logs what went wrong. Each job tests its cheap conditions first and its stamp last,
 * since asking whether a job is due creates a missing stamp. Each writes a new stamp when its work
 * is over, and all times come from one replaceable clock.
 */
#include "StandaloneManager.h"

#include "KException.h"
#include "KGlobals.h"
#include "KScanDir.h"
#include "KovoServerInfo.h"
#include "OxlenToken.h"
#include "StandaloneConfigMaker.h"
#include "StatisticsGlobals.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QSet>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The toolbar's selective mode: only requests with a valid token see it.
const int SelectiveMode = 2;
// isDue() compares with "greater than", so 59 makes a job due from the 60th second: a stamp of
// 1000 is not due at 1059 but is at 1060.
const qint64 TokensPeriod = 59;
// By the same comparison, due once 3600 whole seconds have passed.
const qint64 CleanupPeriod = 3599;
const int CleanupTimeout = 30;

QString stampPath(const char* name)
{
    return KovoServerInfo(QString(), QString()).getRoot() + QStringLiteral("/tmp/") + QLatin1String(name);
}

/// An exclusive lock on "<file>.lock" for its scope: workers that refresh at
/// the same moment rewrite the toolbar ini file one after the other.
class IniFileLock
{
public:
    // The lock file is created on first use and stays in place afterwards. flock() blocks until
    // the present holder is done. O_CLOEXEC keeps the descriptor out of programs the worker
    // starts, which could otherwise hold the lock beyond this scope.
    explicit IniFileLock(const QString& file)
        : _fd(::open(QFile::encodeName(file + QStringLiteral(".lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0640))
    {
        if (_fd >= 0)
            ::flock(_fd, LOCK_EX);
    }
    ~IniFileLock()
    {
        if (_fd >= 0)
            ::close(_fd); // releases the lock
    }
    // A copy would close the same descriptor a second time and could release the lock early.
    IniFileLock(const IniFileLock&) = delete;
    IniFileLock& operator=(const IniFileLock&) = delete;

private:
    // Negative when the lock file could not be opened; the destructor then has nothing to close.
    int _fd;
};

} // namespace

StandaloneManager::StandaloneManager() : _clock([] { return QDateTime::currentSecsSinceEpoch(); }) {}

// Must be given a callable function: an empty one makes the next now() throw. The manager is
// shared by the whole process, so the clock stays until it is set again.
void StandaloneManager::setClock(const std::function<qint64()>& clock)
{
    _clock = clock;
}

StandaloneManager& StandaloneManager::get()
{
    static StandaloneManager manager;
    return manager;
}

// The reference is good until StandaloneConfigMaker::free() is called, so fetch it anew instead of
// keeping it.
StandaloneConfigMaker& StandaloneManager::getConfigHelper()
{
    return *StandaloneConfigMaker::instance();
}

bool StandaloneManager::isRunningOnAzure() const
{
    return KovoServerInfo::IsRunningOnAzure();
}

// An unreadable, empty, non-numeric or negative stamp reads as 0. Its age is then the whole time
// since 1970, so a damaged stamp makes the job due instead of blocking it.
time_t StandaloneManager::getFileTimestamp(const QString& path, KDebug::StreamId /*log*/) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const qint64 stamp = file.readAll().toLongLong(&ok);
    return ok && stamp >= 0 ? time_t(stamp) : 0;
}

void StandaloneManager::updateFileTimestamp(const QString& path, KDebug::StreamId log) const
{
    // The temporary file lies beside the stamp because rename() can only replace a file within one
    // file system.
    const QString temp = QStringLiteral("%1.atomic").arg(path);
    QFile file(temp);
    if (file.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        file.write(QByteArray::number(now()));
        file.close();
    }
    // rename replaces the stamp in one step: no worker ever finds it missing.
    if (::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) != 0) {
        // Saved at once, as the logging and string conversions that follow may change errno.
        const int error = errno;
        KLOG(log, KDebug::KERROR) << "[Azure] updateFileTimestamp for file '" << path << "' failed." << strerror(error);
    }
}

// Not a pure question: a missing stamp is written on the way, so the next call measures from now.
// If the clock is set back behind the stamp, the age is negative and the job waits until the time
// catches up.
bool StandaloneManager::isDue(const char* stamp, qint64 period, bool dueWhenMissing, KDebug::StreamId log) const
{
    const QString path = stampPath(stamp);
    if (!QFile::exists(path)) {
        updateFileTimestamp(path, log);
        return dueWhenMissing;
    }
    return now() - qint64(getFileTimestamp(path, log)) > period;
}

// A site without a stamp refreshes its hosts at the first request.
bool StandaloneManager::isTokensTime(KDebug::StreamId log) const
{
    return isDue("tokens", TokensPeriod, true, log);
}

// A site without a stamp only starts counting, so its first clean-up comes about an hour after the
// first check.
bool StandaloneManager::isCleanupTime(KDebug::StreamId log) const
{
    return isDue("cleanup", CleanupPeriod, false, log);
}

void StandaloneManager::updateCleanupTimestamp(KDebug::StreamId log) const
{
    updateFileTimestamp(stampPath("cleanup"), log);
}

void StandaloneManager::updateTokens(KDebug::StreamId log)
{
    if (statistics_globals.reqbar_globals.enable != SelectiveMode)
        return;
    if (!KovoServerInfo::IsRunningOnAzure())
        return;
    if (!isTokensTime(log))
        return;

    // Tokens may share hosts: one with b and a, another with a, end as "a,b". With no valid token
    // the list is empty and is stored as such, which drops the hosts of tokens that have run out.
    QSet<QByteArray> unique;
    for (const KSmartPtr<OxlenToken>& token : OxlenToken::loadValidTokens(log, now()))
        for (const QByteArray& host : token->getAllowedHostsAsList())
            unique.insert(host);
    // Sorted, so every worker writes the same text for the same tokens.
    QList<QByteArray> hosts = unique.values();
    std::sort(hosts.begin(), hosts.end());
    QStringList texts;
    for (const QByteArray& host : hosts)
        texts << QString::fromUtf8(host);
    storeAllowedHosts(texts.join(QLatin1Char(',')), log);
    // The refresh starts the next minute; without a new stamp every request would refresh.
    updateFileTimestamp(stampPath("tokens"), log);
}

void StandaloneManager::storeAllowedHosts(const QString& hosts, KDebug::StreamId log) const
{
    const QString ini = KovoServerInfo(QString(), QString()).getConfd() + QStringLiteral("/oxlen.ini");
    // Without an ini file only the value in memory is set.
    if (QFile::exists(ini)) {
        // Taken before the scan and held past the flush, so that no other worker's change falls
        // between reading the file and writing it.
        const IniFileLock lock(ini);
        KScanDir scan(log);
        scan.addFile(ini);
        scan.scan();
        QString stored;
        // An unchanged list leaves the file unwritten. The comparison is of plain text, so it
        // relies on the caller's sorted order.
        if (scan.getStringValueTrimmed(QStringLiteral("oxlen.allowed_hosts"), stored) && stored == hosts)
            return;
        scan.setStringValue(QStringLiteral("oxlen.allowed_hosts"), hosts);
        scan.flush();
    }
    statistics_globals.reqbar_globals.allowed_hosts = hosts;
}

// Also runs on standalone sites outside the cloud host, unlike the token refresh.
void StandaloneManager::cleanupDatabase(KDebug::StreamId log)
{
    if (!KovoServerInfo::IsRunningOnAzure() && !KovoServerInfo::isOxlenStandlone())
        return;
    if (!isCleanupTime(log))
        return;
    const QString root = KovoServerInfo(QString(), QString()).getRoot();
    // Follows the style of the root: "D:\site" gives "D:\site\share\scripts\OxlenDbCleanup.php",
    // while "/srv/site" gets forward slashes throughout.
    const QChar separator = root.contains(QLatin1Char('\\')) ? QLatin1Char('\\') : QLatin1Char('/');
    const QString script = root + separator + QStringLiteral("share") + separator + QStringLiteral("scripts") + separator
                           + QStringLiteral("OxlenDbCleanup.php");
    QByteArray out;
    QByteArray err;
    try {
        // The script's path is one argument, whatever blanks the root holds.
        const int code = KGlobals::execute(QStringLiteral("php.exe"), {script, QStringLiteral("DATABASE")}, out, err,
                                           log, CleanupTimeout, QStringList());
        // A failing script is logged with both its outputs but raises no error, so the stamp below
        // moves on as it does after a success.
        if (code != 0) {
            KLOG(log, KDebug::KWARNING) << "Cleanup completed with exit code:" << code;
            KLOG(log, KDebug::KWARNING) << "Stdout:" << out;
            KLOG(log, KDebug::KWARNING) << "Stderr:" << err;
        }
    } catch (const KException& e) {
        // Retried at the next due time, not at every request end.
        KLOG(log, KDebug::KERROR) << "Cleanup could not run:" << e.what();
    }
    updateCleanupTimestamp(log);
}
