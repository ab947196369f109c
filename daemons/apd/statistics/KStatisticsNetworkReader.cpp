/*
 * Turns the report files of the statistics directory into queued record lists, one per finished
 * period. Each pass refreshes the dictionaries if needed, scans the directory, adds the decoded
 * records to the aggregator of their period and, at an interval boundary, queues the periods that
 * have ended. With a ledger, a file read is moved aside and followed by path until its period is
 * queued. The maps and lists between these steps have no lock and belong to the thread that runs
 * the passes.
 */
#include "KStatisticsNetworkReader.h"

#include "APDStatsLog.h"
#include "KDConfig.h"
#include "KFileUtils.h"
#include "KStatisticsDbWriter.h"
#include "KStatsInputLedger.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace
{

// Tested before each file, so a pass can exceed it by the file read last.
const qint64 kDefaultByteBudget = 5242880;
// With the pause below, one pass can wait about 30 seconds for the dictionaries.
const int kDictionaryAttempts = 30;
const int kDictionaryPauseMs = 1000;
const int kIdlePauseMs = 500;
const qint64 kMaxFileAgeSeconds = 3600;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

/// A folder of the daemon's own under the shared statistics directory: no
/// one else can rename, replace or plant names in it.
bool ownFolder(const QString& dir)
{
    QString problem;
    if (KFileUtils::ensureOwnDirectory(dir, 0700, unsigned(-1), &problem))
        return true;
    kDebugWarning(STATS_LOG) << "Cannot use the folder" << dir << ":" << problem;
    return false;
}

} // namespace

// An interval that is not positive becomes 60, which also keeps the modulo in runPass from
// dividing by zero. The configuration is read only here, so new settings need a new reader.
KStatisticsNetworkReader::KStatisticsNetworkReader(const KDConfig& config, KDQueue<QByteArray>* queue,
                                                   KStatsInputLedger* ledger)
    : _stopRequested(false), _statsDir(QFile::encodeName(config.getStatsDataDir())), _queue(queue), _ledger(ledger),
      _byteBudget(kDefaultByteBudget), _nodeId(config.getNodeId()),
      _interval(config.getStatsReportIntervalDaily() > 0 ? quint64(config.getStatsReportIntervalDaily()) : 60),
      _now([] { return QDateTime::currentSecsSinceEpoch(); }),
      _sleep([](int ms) { QThread::msleep((unsigned long)ms); })
{
    _name = QStringLiteral("KStatisticsNetworkReader");
}

KStatisticsNetworkReader::~KStatisticsNetworkReader() = default;

void KStatisticsNetworkReader::stop()
{
    _stopRequested = true;
    join();
}

void KStatisticsNetworkReader::run()
{
    recoverTakenFiles();
    while (!_stopRequested)
        runPass();
    // These periods are lost from memory, but with a ledger their files still lie in the taken
    // folder, where recoverTakenFiles finds them at the next start.
    if (!_aggregators.isEmpty())
        kDebug1(STATS_LOG) << "KStatisticsNetworkReader: stopping with" << _aggregators.size()
                           << "periods not yet written";
}

void KStatisticsNetworkReader::recoverTakenFiles()
{
    if (!_ledger)
        return;
    const QString dir = QFile::decodeName(_statsDir);
    if (dir.isEmpty() || !QFileInfo(dir).isAbsolute())
        return;
    QDir taken(dir + QLatin1Char('/') + QLatin1String(takenDirName()));
    if (!ownFolder(taken.path()))
        return;
    for (const QFileInfo& file : taken.entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
        // Files of entries still queued are the writer's to remove.
        if (_ledger->contains(file.absoluteFilePath()))
            continue;
        // Back under its old name, the file is met by the next scan like a new report.
        const QString back = dir + QLatin1Char('/') + file.fileName();
        if (!QFile::rename(file.absoluteFilePath(), back))
            kDebugWarning(STATS_LOG) << "Failed to recover statistics file" << file.absoluteFilePath();
    }
}

// Waits until both dictionaries have rows, the attempts run out or a stop is requested. runPass
// ignores the result and reads files even when a dictionary is empty.
bool KStatisticsNetworkReader::fetchDictionaries()
{
    for (int attempt = 0; attempt < kDictionaryAttempts && !_stopRequested; ++attempt) {
        if (_refresh || _browsers.isEmpty()) {
            _browsers = KStatisticsDbWriter::getBrowsersDictionary();
            _oses = KStatisticsDbWriter::getOsDictionary();
        }
        if (!_browsers.isEmpty() && !_oses.isEmpty()) {
            // Cleared only when both are filled, so after a failed round the next pass loads them
            // again.
            _refresh = false;
            return true;
        }
        _sleep(kDictionaryPauseMs);
    }
    return false;
}

void KStatisticsNetworkReader::runPass()
{
    // 1.
    const qint64 now = _now();
    // A second that is a multiple of the interval is one boundary, not one per
    // pass: passes without files would follow each other unpaused all through it.
    bool boundary =
        now - _lastBoundary >= qint64(_interval) || (now % qint64(_interval) == 0 && now != _lastBoundary);
    // With an interval of 60 and the last boundary at 1000, second 1020 is a boundary as a
    // multiple of 60, though only 20 seconds have passed. If no pass runs during 1080, one at 1081
    // still counts, because 61 seconds have gone by.
    if (boundary) {
        _lastBoundary = now;
        _refresh = true;
    }
    // 2.
    fetchDictionaries();
    // 3.
    QList<QByteArray> contents;
    // Also fills _passLists and _passFiles, where the same index means the same file.
    const bool haveFiles = doReadFiles(contents, true);
    // 4.
    if (haveFiles) {
        kDebug3(STATS_LOG) << "KStatisticsNetworkReader: read" << contents.size() << "stats entries";
        for (int i = 0; i < _passLists.size(); ++i) {
            const KStatisticsRecordList& list = _passLists.at(i);
            // A list without a valid time goes to period 0, which has long ended and is queued at
            // the next boundary.
            const qint64 period = list.time.isValid() ? qint64(list.time.toTime_t()) : 0;
            for (KStatisticsRecord record : list.records) {
                record.nodeId = _nodeId;
                record.fromTime = period;
                record.untilTime = period + qint64(_interval);
                if (!record.userAgent.isEmpty()) {
                    // The agent text ends at its first NUL byte; what follows plays no part in the
                    // classification.
                    const int nul = record.userAgent.indexOf('\0');
                    const QString agent = QString::fromUtf8(nul < 0 ? record.userAgent : record.userAgent.left(nul));
                    _helper.consumeUserAgentBrowser(record, agent, _browsers, _oses);
                    // The text is dropped once classified, so the aggregator receives the record
                    // without it.
                    record.userAgent = QByteArray("");
                }
                // Such a record creates no aggregator, so a file holding nothing else may find its
                // period without one below.
                if (record.type == -1)
                    continue;
                auto it = _aggregators.find(period);
                if (it == _aggregators.end()) {
                    KStatsAggregator aggregator(_interval);
                    aggregator.fromTime = period;
                    it = _aggregators.insert(period, aggregator);
                }
                it->add(record);
            }
            // A file is tied to its period as a whole. If another file already opened that period,
            // this one waits with it even when it added no record.
            if (_ledger && i < _passFiles.size() && !_passFiles.at(i).isEmpty()) {
                if (!_aggregators.contains(period))
                    QFile::remove(_passFiles.at(i)); // no record of it is left to write
                else
                    _periodFiles[period].append(_passFiles.at(i));
            }
        }
        _passLists.clear();
        _passFiles.clear();
        // No pause after a pass with files, so a backlog is read without delay.
        if (!boundary)
            return;
    } else if (!boundary) {
        // 5.
        _sleep(kIdlePauseMs);
        return;
    }
    // 6.
    for (auto it = _aggregators.begin(); it != _aggregators.end();) {
        // A period is queued once its end is reached: with an interval of 60, period 960 stays at
        // 1019 and goes out at 1020.
        if (it->fromTime + qint64(_interval) > now) {
            ++it;
            continue;
        }
        kDebug3(STATS_LOG) << "Dumping aggregator from time" << it->fromTime;
        std::unique_ptr<KStatisticsRecordList> list(it->toList());
        // Fetched before the erase, after which the old iterator and its key are no longer valid.
        const QStringList files = _periodFiles.value(it.key());
        _periodFiles.remove(it.key());
        it = _aggregators.erase(it);
        if (!list->records.isEmpty()) {
            // Noted before the push, or the writer could take the entry first and find no files
            // for it. An empty list is added too, which keeps ledger and queue in step.
            if (_ledger)
                _ledger->add(files);
            _queue->push(list->toByteArray());
        } else {
            // Nothing is pushed for this period, so the writer would not remove its files.
            for (const QString& file : files)
                QFile::remove(file);
        }
    }
}

void KStatisticsNetworkReader::reject(const QString& path, const QString& why)
{
    const QFileInfo info(path);
    const QString dir = info.absolutePath() + QLatin1Char('/') + QLatin1String(rejectedDirName());
    const QString target = dir + QLatin1Char('/') + info.fileName();
    // QFile::rename does not overwrite, so when the folder already holds a file of this name the
    // new one is removed instead.
    if (ownFolder(dir) && QFile::rename(path, target)) {
        kDebugWarning(STATS_LOG) << "Refused statistics file" << path << ":" << why << "; kept as" << target;
    } else {
        kDebugWarning(STATS_LOG) << "Refused statistics file" << path << ":" << why << "; removing it";
        QFile::remove(path);
    }
}

QString KStatisticsNetworkReader::consume(const QString& path)
{
    if (_ledger) {
        const QFileInfo info(path);
        const QString dir = info.absolutePath() + QLatin1Char('/') + QLatin1String(takenDirName());
        const QString target = dir + QLatin1Char('/') + info.fileName();
        // The system call replaces an existing target, which QFile::rename would refuse to do.
        if (ownFolder(dir) && ::rename(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) == 0)
            return target;
    }
    // Without a ledger, or when the move failed, the file must go now, or the next pass would
    // count it again. The empty result tells runPass that there is no file to follow.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && QFileInfo::exists(path))
        kDebugWarning(STATS_LOG) << "Failed to remove statistics file" << path << "." << systemError();
    return QString();
}

bool KStatisticsNetworkReader::doReadFiles(QList<QByteArray>& out, bool read)
{
    _passLists.clear();
    _passFiles.clear();
    // 1.
    const qint64 now = _now();
    // 2. Without a directory of its own (an unreadable configuration) the
    // reader must not fall back to the working directory.
    if (_statsDir.isEmpty() || !QFileInfo(QFile::decodeName(_statsDir)).isAbsolute())
        return false;
    const QDir dir(QFile::decodeName(_statsDir));
    qint64 bytes = 0;
    for (const QFileInfo& file : dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        // The files not reached stay for the next pass. With the default budget and files of
        // 3000000 bytes, two are read and the third waits.
        if (bytes > _byteBudget)
            return true;
        // 3.
        const qint64 age = now - file.lastModified().toSecsSinceEpoch();
        // Applies to every file listed, whatever its suffix and even when read is false. An age of
        // exactly 3600 seconds is still accepted.
        if (age > kMaxFileAgeSeconds) {
            QFile::remove(file.absoluteFilePath());
            continue;
        }
        if (!read || file.suffix() != QLatin1String("kstat"))
            continue;
        // 4.
        const QString path = file.absoluteFilePath();
        // The workers' files, in a folder they all write: read only as the
        // plain file it names, never through a link or from a FIFO.
        const int fd = KFileUtils::openRegularFile(path, false);
        QFile input;
        if (fd < 0 || !input.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            // Saved first, because close may change errno. The descriptor is closed by hand since
            // QFile takes it over only when its open succeeds.
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            kDebug2(STATS_LOG) << "Failed to open statistics file:" << path << ","
                               << QString::fromLocal8Bit(std::strerror(error));
            // Anything but such a file at a report's name (a link, a FIFO, a
            // second name) is nobody's report; any other failure, a lack of
            // descriptors say, leaves the report for the next pass.
            if (error == EPERM || error == ELOOP || error == ENXIO)
                KFileUtils::removeName(path);
            continue;
        }
        const QByteArray content = input.readAll();
        kDebug3(STATS_LOG) << "Successfully read file content" << file.fileName() << "[" << content.size()
                           << " bytes read]";
        input.close();
        // Counted before decoding, so refused files use up the budget as well.
        bytes += content.size();
        KStatisticsRecordList list;
        // An empty file is a report of nothing; any other content must decode
        // whole, or the file is set aside rather than half counted.
        if (!content.isEmpty() && !list.fromByteArray(content)) {
            reject(path, QStringLiteral("its content does not decode whole"));
            continue;
        }
        out.append(content);
        _passLists.append(list);
        // An empty file has no rows to wait for and is removed at once; its empty path still goes
        // into _passFiles to keep the indexes aligned.
        const QString taken = content.isEmpty() ? (QFile::remove(path), QString()) : consume(path);
        _passFiles.append(taken);
    }
    // 5.
    return !out.isEmpty();
}
