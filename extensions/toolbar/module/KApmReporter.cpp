/*
 * Measures requests and adds them up by key and time slot in memory, then writes finished slots to
 * a file. A request start picks the key and starts the timer, the application may replace the key
 * while the request runs, and the request end files one record and looks for finished slots.
 * Before writing, each slot is reduced to its leading keys, and these keys are handed back to the
 * profile dumper, where they raise the chance of a profile. The dumper follows the same key and
 * clock, so its calls are tied to the request steps here.
 */
#include "KApmReporter.h"

#include "KReqbar.h"
#include "KReqbarConfigHelper.h"
#include "ReqbarValueHelpers.h"
#include "StatisticsGlobals.h"
#include "kovo_alloc.h"
#include "kovo_engine.h"
#include "kovo_request.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryFile>
#include <QtCore/QThread>
#include <QtCore/QUrl>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

const char* const KApmReporter::OtherRequestsKey = "APM_OTHER_REQUEST_KEY";

namespace {

// There are nine pauses of 500 ms between ten attempts, so a rename that keeps failing holds up
// the caller for about 4.5 seconds.
const int RenameAttempts = 10;
// Owner and group only: the files feed `apd`, which shares the web server's group.
const QFileDevice::Permissions DumpFilePermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;

typedef bool (*RecordOrder_t)(const KApmAggregatedUrlRecord&, const KApmAggregatedUrlRecord&);

// Sorts descending. The comparison must be strict, since std::stable_sort requires equal elements
// to compare false both ways.
bool apmRecordsSortBySamples(const KApmAggregatedUrlRecord& a, const KApmAggregatedUrlRecord& b)
{
    return a.getSamples() > b.getSamples();
}

bool apmRecordsSortByAvgTime(const KApmAggregatedUrlRecord& a, const KApmAggregatedUrlRecord& b)
{
    return a.getRequestAvgTime() > b.getRequestAvgTime();
}

qint64 totalTime(const KApmAggregatedUrlRecord& r)
{
    // Widened before multiplying, so that large counts and times do not overflow an int. By this
    // measure 3 samples averaging 200 (600) rank above one of 500.
    return qint64(r.getSamples()) * r.getRequestAvgTime();
}

bool apmRecordsSortByTotalTime(const KApmAggregatedUrlRecord& a, const KApmAggregatedUrlRecord& b)
{
    return totalTime(a) > totalTime(b);
}

QByteArray urlText()
{
    const char* url = kovo_get_current_request_url();
    return QByteArray(url ? url : "");
}

} // namespace

KApmReporter::KApmReporter() : _clock([] { return QDateTime::currentSecsSinceEpoch(); }) {}

void KApmReporter::setClock(const Clock_t& clock)
{
    // Slot times and profile tags must come from one clock, so the dumper gets the same one.
    _clock = clock;
    _apmOxlenDumper.setClock(clock);
}

void KApmReporter::setConfig(const Config& config, const KovoServerInfo& info)
{
    _config = config;
    _apmOxlenDumper.setEnabled(config.oxlenEnabled);
    _apmOxlenDumper.setDumpsInterval(int(config.oxlenDumpInterval));
    _apmOxlenDumper.setKsInfo(info);
    // The setting is inverted here: "always on" switches off economy mode and with it the random
    // draw.
    _apmOxlenDumper.setEconomyMode(!config.oxlenAlwaysOn);
    _apmOxlenDumper.setDumpsProbability(config.oxlenDumpProbability);
}

qint64 KApmReporter::slotStart(qint64 now) const
{
    // A non-positive slot length files every request under its own second;
    // such slots are never written (see dumpAggregatedApmData).
    const qint64 length = _config.dailyInterval;
    if (length < 1)
        return now;
    // Division truncates toward zero, so a negative time needs the correction below. With a length
    // of 3600, 7300 gives 7200, while -1 first gives 0 and then -3600.
    qint64 start = (now / length) * length;
    if (start > now)
        start -= length;
    return start;
}

void KApmReporter::requestStarted()
{
    KLOG(APM_LOG, KDebug::KDBG3) << "KApmReporter::requestStarted";
    // A key that was set before the start, such as a route, is kept.
    if (_currentRequestKey.key.isEmpty())
        _currentRequestKey = getCurrentRequestKey();
    // The timer may still be running: a request whose duration came from the collector ended
    // without stopping it.
    if (_requestTimer.isStarted())
        _requestTimer.stop();
    _requestTimer.start();
    // The order matters: the first call clears the dumper's key and makes the draw that the second
    // one uses. With no request URL the empty key equals the cleared one, so no mark is touched.
    _apmOxlenDumper.requestStarted();
    _apmOxlenDumper.updateRequestKey(_currentRequestKey.key);
}

KApmUrlRecord::RequestKey KApmReporter::getCurrentRequestKey() const
{
    KApmUrlRecord::RequestKey result;
    const QByteArray url = urlText();
    if (url.isEmpty())
        return result;
    const QUrl parsed(QString::fromUtf8(url), QUrl::TolerantMode);
    const QString scheme = parsed.scheme().toLower();
    // Plain http on port 80 and https on port 443 share one key, host plus path, whether or not
    // the port is written out. Other ports stay in the key: host "shop", port 8080 and path
    // "/cart" give "shop:8080/cart". The query string is left out, so requests differing just in
    // parameters are counted together.
    const bool defaultPort = (scheme == QLatin1String("http") && parsed.port(80) == 80)
                             || (scheme == QLatin1String("https") && parsed.port(443) == 443);
    const QString host = parsed.host(QUrl::FullyDecoded);
    const QString path = parsed.path(QUrl::FullyDecoded);
    // The parts go into a single arg() call because a decoded path may itself contain "%1", which
    // chained calls would replace.
    const QString text = defaultPort ? QStringLiteral("%1%2").arg(host, path)
                                     : QStringLiteral("%1:%2%3").arg(host, QString::number(parsed.port()), path);
    const QByteArray utf8 = text.toUtf8();
    kval value;
    KVAL_STRINGL(&value, utf8.constData(), size_t(utf8.size()));
    // The key is the serialized form of the text, not the text itself. The temporary engine string
    // belongs to this method and is released after use.
    reqbarSerializeKval(&value, result.key, false);
    kovo_val_release(&value);
    return result;
}

void KApmReporter::updateCurrentRequestKey(const QByteArray& key, bool isRoute)
{
    _currentRequestKey.key = key;
    _currentRequestKey.isRoute = isRoute;
    KLOG(APM_LOG, KDebug::KDBG2) << "Setting request context:" << key;
    // The dumper must judge the new key first, as the test below reads its verdict. If collection
    // runs for these statistics alone and the new key needs no profile, there is no reason to go
    // on collecting.
    _apmOxlenDumper.updateRequestKey(key);
    if (!_apmOxlenDumper.requiresCollection() && KReqbarConfigHelper::isEnabledOnlyForApm())
        KReqbarConfigHelper::disableReqbar(true, true,
                                           QStringLiteral("Disabled apm only mode because of request context change"),
                                           APM_LOG);
}

void KApmReporter::requestEnded()
{
    // A request without a key is not counted, and it does not trigger the writing of finished
    // slots either.
    if (_currentRequestKey.key.isEmpty())
        return;
    // The record must be made before the dumper's request end, which withdraws the demand for a
    // profile that updateApmData() asks about. The key is reset last so that the next request
    // determines its own.
    updateApmData();
    dumpAggregatedApmData(false);
    _apmOxlenDumper.requestEnded();
    _currentRequestKey = KApmUrlRecord::RequestKey();
}

void KApmReporter::updateApmData()
{
    if (_currentRequestKey.key.isEmpty()) {
        KLOG(APM_LOG, KDebug::KDBG3) << "Current request key is empty";
        return;
    }
    KLOG(APM_LOG, KDebug::KDBG2) << "Updating APM data for" << _currentRequestKey.key;
    // Read once, so that the slot and the profile's tag are based on the same moment.
    const qint64 now = _clock();
    KApmUrlRecord record;
    record.requestKey = _currentRequestKey;
    record.requestUrl = urlText();
    record.fromTime = slotStart(now);
    record.untilTime = record.fromTime + _config.dailyInterval;

    KReqbar* store = KReqbar::instance();
    if (store->_isCollectionEnabled) {
        const KReqbarRequest& request = store->_theRequest;
        // The collector's figures win when they are positive; otherwise the timer and the engine's
        // peak memory stand in.
        record.requestTime = request._requestTime > 0 ? request._requestTime : _requestTimer.stop();
        record.memoryUsage = request._peakMemUsage > 0 ? request._peakMemUsage : qint64(kovo_memory_peak_usage(0));
        if (_apmOxlenDumper.requiresCollection()) {
            const int id = store->getRequestId();
            // Without a valid id there is nothing to refer to. The request still counts in the
            // statistics, just without a profile reference.
            if (id <= 0) {
                KLOG(APM_LOG, KDebug::KWARNING) << "Cannot store oxlen apm information with invalid id" << id;
            } else {
                const qint64 interval = _config.oxlenDumpInterval;
                KReqbar::OxlenReference ref;
                ref.id = id;
                // An unknown start time is stored as 0.
                ref.startTime = request._startTime.isValid() ? request._startTime.toSecsSinceEpoch() : 0;
                // Rounded as in the dumper, but from the clock at the end of the request rather
                // than when the key was set.
                ref.timeTag = interval > 0 ? (now / interval) * interval : now;
                record.oxlenRefs.append(ref);
            }
        }
    } else {
        record.requestTime = _requestTimer.stop();
        record.memoryUsage = qint64(kovo_memory_peak_usage(0));
    }
    record.appId = kovo_get_app_id_for_current_url();
    aggregateApmData(record);
}

void KApmReporter::aggregateApmData(const KApmUrlRecord& record)
{
    KLOG(APM_LOG, KDebug::KDBG3) << "Data before aggregation:\n" << _aggregatedApm.toString();
    // The single record is first turned into an aggregate of one, which supplies the aggregation
    // key and can be appended or merged as it is.
    KApmAggregatedUrlRecord aggregated;
    aggregated.aggregateRecord(record);
    KLOG(APM_LOG, KDebug::KDBG3) << "Record to aggregate:" << aggregated.toString();
    KApmAggregatedUrlRecord::List_t& slot = _aggregatedApm[record.fromTime];
    // A slot holds one record per distinct URL: find it by hash, not by a walk.
    QHash<QString, int>& index = _slotIndex[record.fromTime];
    // Differing sizes show that the index does not match the list, as for a slot without an index
    // yet, and it is rebuilt. Equal sizes are taken as a match, so code that reorders or swaps
    // records must drop the index itself.
    if (index.size() != slot.size()) {
        index.clear();
        for (int i = 0; i < slot.size(); ++i)
            index.insert(slot.at(i).getAggKey(), i);
    }
    const QString key = aggregated.getAggKey();
    auto same = index.constFind(key);
    if (same == index.constEnd()) {
        // Runs before the append, while the list's size is still the position that the new record
        // will get.
        index.insert(key, slot.size());
        slot.append(aggregated);
    } else {
        slot[same.value()].aggregateRecord(aggregated);
    }
    KLOG(APM_LOG, KDebug::KDBG3) << "Data after aggregation:\n" << _aggregatedApm.toString();
}

void KApmReporter::dumpAggregatedApmData(bool force)
{
    const qint64 length = _config.dailyInterval;
    // Without a positive length no slot ever finishes, so nothing is written even with `force`.
    if (length < 1)
        return;
    const qint64 current = slotStart(_clock());
    KApmAggregatedRecordsList keep;
    if (!force) {
        // If the earliest slot has not finished, no later one has.
        if (_aggregatedApm.getLowestFromTime() >= current) {
            KLOG(APM_LOG, KDebug::KDBG3) << "Nothing to dump";
            return;
        }
        // Unfinished slots are set aside so that the writer sees just finished ones. With a length
        // of 3600 and a time of 7300 the current slot starts at 7200: slot 3600 is written, slot
        // 7200 is kept.
        for (qint64 fromTime : _aggregatedApm.getFromTimes())
            if (fromTime >= current)
                keep.addFromTimeList(fromTime, _aggregatedApm.takeByFromTime(fromTime));
    }
    writeKapmRecords();
    // The written slots are dropped whether or not the write succeeded, so a folder that cannot be
    // written does not make memory grow.
    _aggregatedApm = keep;
    // Index entries go together with their slots. erase() returns the next position, so the loop
    // advances by itself just for entries that stay.
    for (auto it = _slotIndex.begin(); it != _slotIndex.end();) {
        if (keep.getList().contains(it.key()))
            ++it;
        else
            it = _slotIndex.erase(it);
    }
}

void KApmReporter::filterOutNonTopEntries()
{
    for (qint64 fromTime : _aggregatedApm.getFromTimes()) {
        KApmAggregatedUrlRecord::List_t list = _aggregatedApm.takeByFromTime(fromTime);
        filterOutNonTopEntries(fromTime, &list);
        _aggregatedApm.addFromTimeList(fromTime, list);
    }
    // The dumper gets the union over the remembered slots, not just those being written now, so a
    // key that led an earlier slot can keep its extra draw.
    QSet<QByteArray> all;
    for (const QSet<QByteArray>& keys : _topRequestsKeys)
        all.unite(keys);
    _apmOxlenDumper.setTopRequest(all);
}

void KApmReporter::filterOutNonTopEntries(qint64 fromTime, KApmAggregatedUrlRecord::List_t* list)
{
    // Records with equal aggregation keys are merged first, so that the rankings compare complete
    // sums.
    KApmAggregatedUrlRecord::List_t records = KApmAggregatedUrlRecord::aggergateList(*list);
    QSet<QByteArray> top;
    // A key stays if it leads by samples, by average time or by total time, so a slot keeps at
    // most 3 * 30 = 90 distinct keys. Each stable sort starts from the order of the one before:
    // records with equal average times stay ordered by samples.
    for (RecordOrder_t order : {apmRecordsSortBySamples, apmRecordsSortByAvgTime, apmRecordsSortByTotalTime}) {
        std::stable_sort(records.begin(), records.end(), order);
        QSet<QByteArray> listKeys;
        for (const KApmAggregatedUrlRecord& record : records) {
            // Counts distinct keys, not records: several records sharing a key take up one place.
            if (listKeys.size() >= TopListSize)
                break;
            listKeys.insert(record.getRequestKey().key);
        }
        top.unite(listKeys);
    }
    // Added to the set already there, since a slot written early by `force` can fill up again and
    // be ranked a second time.
    _topRequestsKeys[fromTime].unite(top);
    while (qint64(_topRequestsKeys.size()) > _config.oxlenDumpInterval && !_topRequestsKeys.isEmpty())
        _topRequestsKeys.erase(_topRequestsKeys.begin());

    // The remaining records are relabelled, not discarded, so their requests still count in the
    // slot's sums. The second aggregation then merges those whose aggregation keys have become
    // equal.
    KApmUrlRecord::RequestKey bucket;
    bucket.key = OtherRequestsKey;
    for (KApmAggregatedUrlRecord& record : records)
        if (!top.contains(record.getRequestKey().key))
            record.setRequestKey(bucket);
    *list = KApmAggregatedUrlRecord::aggergateList(records);
}

void KApmReporter::writeKapmRecords()
{
    if (_config.dataDir.isEmpty()) {
        KLOG(APM_LOG, KDebug::KERROR) << "KApmReporter::writeKapmRecords not initialized";
        return;
    }
    // Comes before the test for emptiness and also refreshes the dumper's top keys.
    filterOutNonTopEntries();
    if (_aggregatedApm.isEmpty()) {
        KLOG(APM_LOG, KDebug::KDBG3) << "No APM data to dump";
        return;
    }
    KLOG(APM_LOG, KDebug::KDBG3) << "Dumping APM to :" << _aggregatedApm.toString();

    // Created in the target folder itself, so that the later rename does not have to cross file
    // systems.
    QTemporaryFile file(_config.dataDir + QStringLiteral("/XXXXXXXXX"));
    if (!file.open()) {
        KLOG(APM_LOG, KDebug::KERROR) << "Failed to send statistics report (open error):" << file.errorString();
        return;
    }
    // The file must outlive this object. From here on a failed write has to delete it by name.
    file.setAutoRemove(false);
    file.setPermissions(DumpFilePermissions);
    const QString tempName = file.fileName();
    KLOG(APM_LOG, KDebug::KDBG3) << "Writing record file into:" << tempName;
    const QByteArray bytes = _aggregatedApm.toByteArray();
    // The bytes reach the disk before the name does, so `apd` never reads
    // a file a crash left short.
    if (file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0) {
        KLOG(APM_LOG, KDebug::KERROR) << "Error writing stats file" << tempName << "." << file.errorString();
        file.close();
        QFile::remove(tempName);
        return;
    }
    file.close();

    // The suffix is added by the rename alone, so a file that is still being written does not
    // carry it.
    const QString finalName =
        _config.dataDir + QLatin1Char('/') + QFileInfo(tempName).fileName() + QLatin1Char('.') + QStringLiteral("kurlscp");
    KLOG(APM_LOG, KDebug::KDBG3) << "Renaming temporary file:" << tempName << "to" << finalName;
    for (int attempt = 1; attempt <= RenameAttempts; ++attempt) {
        // QFile::rename never replaces a file: another worker's dump stays.
        QFile temp(tempName);
        if (temp.rename(finalName))
            return;
        // The name is taken, and waiting would not change that: this worker's dump is given up and
        // its temporary file removed.
        if (QFile::exists(finalName)) {
            QFile::remove(tempName);
            return;
        }
        if (attempt == RenameAttempts) {
            // Taken before the message is put together, as those calls may change errno.
            const int error = errno;
            KLOG(APM_LOG, KDebug::KERROR) << "Error renaming temporary file:" << tempName << "to" << finalName << "."
                                          << (QString::fromLocal8Bit(strerror(error)) + QLatin1Char(' ')
                                              + temp.errorString());
            return;
        }
        QThread::msleep(500);
    }
}
