/*
 * Chooses which requests keep a profile, by a random draw followed by an age check on a mark file
 * shared between workers. The start of a request clears the key and makes the draw, setting the
 * key runs the age check and fixes the time tag, and the end of the request withdraws the demand.
 * The start must therefore come before the key. Each process also remembers until when a key is
 * not due, which saves looking at the file again.
 */
#include "KApmOxlenDumper.h"

#include "KFileUtils.h"
#include "KMD5.h"
#include "StatisticsGlobals.h"
#include "kovo_config.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const quint32 InvalidTime = 0xFFFFFFFFu;

} // namespace

KApmOxlenDumper::KApmOxlenDumper() : _clock([] { return QDateTime::currentSecsSinceEpoch(); })
{
    srand(unsigned(time(nullptr)));
}

void KApmOxlenDumper::setKsInfo(const KovoServerInfo& info)
{
    _ksInfo.reset(new KovoServerInfo(info));
}

void KApmOxlenDumper::setEconomyMode(bool economy)
{
    KLOG(APM_LOG, KDebug::KDBG1) << "KApmOxlenDumper set economy mode:" << (economy ? "true" : "false");
    _economyMode = economy;
}

void KApmOxlenDumper::setDumpsProbability(qint64 probability)
{
    KLOG(APM_LOG, KDebug::KDBG1) << "Dumps probability set to" << probability;
    _dumpProbability = probability;
}

void KApmOxlenDumper::requestStarted()
{
    // Without this, a request for the same key as the one before it would be taken for a repeated
    // update and skip its check.
    _currentRequestKey.clear();
    if (_enabled)
        doRecheckRandomCollection();
}

void KApmOxlenDumper::requestEnded()
{
    if (_enabled)
        _requiresCollection = false;
}

void KApmOxlenDumper::doRecheckRandomCollection()
{
    if (!_economyMode) {
        _currentRequestCanRequestOxlen = true;
        return;
    }
    // The setting is a divisor, not a percentage: 1 accepts each draw, 100 accepts 0, 100, 200 and
    // so on, about one request in a hundred. Zero or less refuses, which also keeps the modulo
    // below from dividing by zero.
    if (_dumpProbability <= 0) {
        _currentRequestCanRequestOxlen = false;
        return;
    }
    const qint64 draw = rand();
    _currentRequestCanRequestOxlen = draw % _dumpProbability == 0;
}

void KApmOxlenDumper::updateRequestKey(const QByteArray& key)
{
    // A second check for the same key would find the mark that the first one has just stamped and
    // withdraw the demand for a profile.
    if (key == _currentRequestKey) {
        KLOG(APM_LOG, KDebug::KDBG3) << "KApmOxlenDumper::updateRequestKey: same key" << key;
        return;
    }
    KLOG(APM_LOG, KDebug::KDBG3) << "KApmOxlenDumper::updateRequestKey with" << key;
    _currentRequestKey = key;
    // A key from the top lists gets one more draw after a failed one. A draw already won stays
    // valid when the key changes within the request.
    if (!_currentRequestCanRequestOxlen && _topRequestsKeys.contains(key))
        doRecheckRandomCollection();
    if (!_currentRequestCanRequestOxlen) {
        KLOG(APM_LOG, KDebug::KDBG3) << "KApmOxlenDumper request" << key << "can NOT require oxlen snapshot";
        return;
    }
    KLOG(APM_LOG, KDebug::KDBG2) << "KApmOxlenDumper request" << key << "CAN require oxlen snapshot";
    doCheckIfOxlenIntervalPassed();
    if (_requiresCollection) {
        // Rounding down gives requests of one interval the same tag: with an interval of 1800, a
        // time of 10000 becomes 5 * 1800 = 9000.
        const qint64 now = _clock();
        // A non-positive interval has no multiples: the tag is the time itself.
        _dumpTimeTag = _dumpInterval > 0 ? (now / _dumpInterval) * _dumpInterval : now;
        KLOG(APM_LOG, KDebug::KDBG3) << key << "requires oxlen dump for time tag" << _dumpTimeTag;
    } else {
        _dumpTimeTag = 0;
        KLOG(APM_LOG, KDebug::KDBG3) << key << "does *not* require oxlen dump for this time period";
    }
}

QString KApmOxlenDumper::markFilePath(const QByteArray& key)
{
    const char* dir = kovo_get_apm_dir();
    // Hashing gives a file name of fixed length without slashes, whatever the key contains. Both
    // parts are filled in by one arg() call, so a "%2" inside the folder name is not taken for a
    // placeholder.
    return QStringLiteral("%1/%2.apm.mark").arg(QString::fromUtf8(dir ? dir : ""), QString::fromLatin1(KMD5::hash(key)));
}

void KApmOxlenDumper::doCheckIfOxlenIntervalPassed()
{
    _requiresCollection = false;
    if (!_currentRequestCanRequestOxlen)
        return;
    const quint32 now = quint32(_clock());
    const quint32 interval = quint32(_dumpInterval);
    auto cached = _trackedItems.constFind(_currentRequestKey);
    // The cached value is the time at which the key may become due; until then the file is not
    // looked at.
    if (cached != _trackedItems.constEnd() && cached.value() > now) {
        KLOG(APM_LOG, KDebug::KDBG2) << "KApmOxlenDumper::doCheckIfOxlenIntervalPassed:" << _currentRequestKey
                                     << "does not require oxlen dump (cached mtime)";
        return;
    }

    const QString path = markFilePath(_currentRequestKey);
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat info;
    const bool exists = ::stat(nativePath.constData(), &info) == 0;
    const quint32 mtime = exists ? quint32(info.st_mtime) : InvalidTime;
    if (exists) {
        // Another worker may have stamped the mark since this process last looked. A mark from
        // 1000 with an interval of 1800 is still fresh at 2800 and due at 2801.
        if (quint32(mtime + interval) >= now) {
            _trackedItems.insert(_currentRequestKey, quint32(mtime + interval));
            return;
        }
        _requiresCollection = true;
    }

    // Every worker stamps the marks, in a folder others of the web server's
    // group may write too: never through a link nor into a FIFO.
    const int fd = KFileUtils::openSharedFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        // Saved first, because the logging below may change errno.
        const int error = errno;
        _requiresCollection = false;
        KLOG(APM_LOG, KDebug::KWARNING) << "Cannot open mark file" << path << "." << strerror(error);
        // Without a stamp, other workers could not see that a profile was taken, so none is taken.
        // The failure is remembered for one interval to avoid a failing open on each request.
        _trackedItems.insert(_currentRequestKey, quint32(now + interval));
        return;
    }
    // Stamp explicitly: truncating an empty file need not touch its time.
    const struct timespec stamp[2] = {{time_t(now), 0}, {time_t(now), 0}};
    ::futimens(fd, stamp);
    ::close(fd);
    // A key without a mark file gets its mark but no profile. InvalidTime plus 1800 wraps around
    // to 1799, a time long past, so the next request reads the new mark instead of trusting the
    // cache.
    _trackedItems.insert(_currentRequestKey, _requiresCollection ? quint32(now + interval) : quint32(mtime + interval));
}
