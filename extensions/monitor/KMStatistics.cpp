/*
 * Measures where requests spend their time and which sessions were active, and passes both on at
 * request end. The constructor enters the database watch patterns, and startup sorts the engine's
 * internal functions into the sets that isDbFunction and isNetworkFunction search, so both answer
 * false before it. During a request, times add up in four fields and reportSessionStarted notes
 * the session id. requestEnded then sends the times, clears them and, at intervals, writes the
 * collected sessions as marker files; shutdown writes what is left.
 */
#include "KMStatistics.h"

#include "KMD5.h"
#include "KReqbar.h"
#include "MonitorLog.h"
#include "MonitorWrap.h"
#include "kovo_config.h"
#include "kovo_engine.h"
#include "kovo_request.h"
#include "kovo_runtime.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <string.h>
#include <time.h>

KMStatistics* KMStatistics::s_instance = nullptr;

namespace {

// The time of the last marker flush: 0 at process start, so the first
// request end of a process flushes.
time_t s_lastSessionsFlush = 0;

const char* const DbScopes[] = {"PDO", "PDOStatement", "MongoCollection", "mysqli", "mysqli_stmt", "SQLite3", "Redis"};
// "mysqli_" needs its own entry, because a name such as mysqli_query does not start with "mysql_".
const char* const DbPrefixes[] = {"mysql_", "mysqli_", "mssql_", "oci_", "db2_", "sqlite_", "pg_", "ora_", "odbc_"};
const char* const NetworkPrefixes[] = {"ldap_", "curl_"};

// Copies by stored length, so embedded zero bytes survive; null gives an empty array.
QByteArray bytesOf(const kovo_string* s)
{
    return s ? QByteArray(s->val, int(s->len)) : QByteArray();
}

} // namespace

// After release, the next call builds a new object whose function sets stay empty until startup
// runs again.
KMStatistics* KMStatistics::instance()
{
    if (!s_instance)
        s_instance = new KMStatistics;
    return s_instance;
}

void KMStatistics::release()
{
    delete s_instance;
    s_instance = nullptr;
}

KMStatistics::KMStatistics()
{
    // The four time fields have no initialisers in the class, so they must be zeroed here before
    // anything is added to them.
    resetRequestStats();
    QList<QByteArray> patterns;
    for (const char* scope : DbScopes) {
        _dbScopeList.insert(scope);
        patterns.append(QByteArray(scope) + "::*");
    }
    for (const char* prefix : DbPrefixes) {
        _dbFuncsPrefixList.append(prefix);
        patterns.append(QByteArray(prefix) + "*");
    }
    for (const char* prefix : NetworkPrefixes)
        _networkFuncsPrefixList.append(prefix);
    // Patterns look like "PDO::*" and "mysql_*". The network prefixes are not entered here;
    // getNetworkFuncsPrefixList hands them out.
    kovo_wrap_function_from_list(patterns, FunctionWatchInfo::WATCH_FUNC_STATS_ONLY);
}

void KMStatistics::classify(const kovo_hash_table* table, const QByteArray& scope)
{
    kovo_function* function;
    KOVO_HASH_FOREACH_PTR(table, function) {
        if (!function || function->type != KOVO_INTERNAL_FUNCTION || !function->common.function_name)
            continue;
        const QByteArray name = bytesOf(function->common.function_name);
        // All internal methods of a listed class count as database functions, whatever their
        // names. The key joins scope and name, so PDO and query give "PDOquery", the same form
        // that isDbFunction builds.
        if (!scope.isEmpty() && _dbScopeList.contains(scope)) {
            _confirmedDbFuncs.insert(scope + name);
            continue;
        }
        bool found = false;
        for (const QByteArray& prefix : _dbFuncsPrefixList) {
            if (name.startsWith(prefix)) {
                _confirmedDbFuncs.insert(name);
                found = true;
                break;
            }
        }
        if (found)
            continue;
        for (const QByteArray& prefix : _networkFuncsPrefixList) {
            if (name.startsWith(prefix)) {
                _confirmedNetworkFuncs.insert(name);
                break;
            }
        }
    } KOVO_HASH_FOREACH_END();
}

void KMStatistics::startup()
{
    if (CG(function_table))
        classify(CG(function_table), QByteArray());
    if (!CG(class_table))
        return;
    kovo_class_entry* ce;
    KOVO_HASH_FOREACH_PTR(CG(class_table), ce) {
        if (ce)
            classify(&ce->function_table, bytesOf(ce->name));
    } KOVO_HASH_FOREACH_END();
}

void KMStatistics::shutdown()
{
    updateIntermediateSessionsStats();
}

bool KMStatistics::isDbFunction(const QByteArray& scope, const QByteArray& funcName) const
{
    return _confirmedDbFuncs.contains(scope + funcName);
}

// The scope is ignored: network functions are recorded by bare name.
bool KMStatistics::isNetworkFunction(const QByteArray&, const QByteArray& funcName) const
{
    return _confirmedNetworkFuncs.contains(funcName);
}

void KMStatistics::reportTime(kovo_monitor_timestamp& field, const kovo_monitor_timestamp& time)
{
    if (_collectStatistics) {
        kovo_monitor_accumulate(&field, time);
    } else {
        // With collection off, the field is zeroed and not just left alone, so time gathered
        // before the switch is discarded.
        field.tv_sec = 0;
        field.tv_usec = 0;
    }
}

void KMStatistics::reportSessionStarted(const QByteArray& key)
{
    if (_isSessCluster) {
        const int nul = key.indexOf('\0');
        const QString text = QString::fromLatin1(nul < 0 ? key : key.left(nul));
        // Takes the part after the last dash of a key with at least five dashes: "a-b-c-d-e-xyz"
        // gives "xyz". A key that does not fit is stored unchanged, including anything after a
        // zero byte.
        static const QRegularExpression clusterKey(QStringLiteral("\\A(?:.+-.+-.+-.+-.+-(.+))\\z"));
        const QRegularExpressionMatch match = clusterKey.match(text);
        if (match.hasMatch()) {
            _currentSessionId = match.captured(1).toLocal8Bit();
            return;
        }
    }
    _currentSessionId = key;
}

void KMStatistics::resetRequestStats()
{
    _dbTime = kovo_monitor_timestamp{0, 0};
    _networkIOTime = kovo_monitor_timestamp{0, 0};
    _localIOTime = kovo_monitor_timestamp{0, 0};
    _outputSendTime = kovo_monitor_timestamp{0, 0};
}

void KMStatistics::requestEnded(KMEventsReport*, quint64)
{
    // The flag is consumed before the early return, so an id set for this request cannot be used
    // by a later one even when collection is off.
    const bool appIdKnown = _requestAppIdKnown;
    _requestAppIdKnown = false;
    if (!_collectStatistics)
        return;
    const qint32 appId = appIdKnown ? _requestAppId : kovo_get_app_id_for_current_url();
    if (!_currentSessionId.isEmpty()) {
        _activeSessions[appId].insert(_currentSessionId);
        KLOG(MON_LOG, KDebug::KDBG3) << "Statistics: found active session";
    }
    KLOG(MON_LOG, KDebug::KDBG3) << "Statistics: request ended. Flushing data...";
    kovo_std_ext_lib_set_log(&MON_LOG);

    // Statistics switched off globally take none of the four records: asked
    // once, not per record, and the record is not prepared for nothing.
    if (kovo_get_stats_enabled()) {
        kovo_stats_record record;
        record.counter_sub_type = -1;
        record.app_id = appId;
        record.user_module = nullptr;
        record.user_namespace = nullptr;
        record.extra_data = nullptr;
        if (sapi_module.getenv) {
            char name[] = "HTTP_USER_AGENT";
            record.extra_data = sapi_module.getenv(name, strlen(name));
        }
        const struct {
            int type;
            const kovo_monitor_timestamp* value;
        } records[] = {{40, &_dbTime}, {41, &_networkIOTime}, {56, &_outputSendTime}, {42, &_localIOTime}};
        for (const auto& r : records) {
            record.counter_type = r.type;
            record.counter_value = double(kovo_monitor_to_us(*r.value));
            kovo_add_statistics(record);
        }
    }
    const kovo_monitor_timestamp zero{0, 0};
    KReqbar::instance()->addProcessingBreakdownData(_dbTime, zero, _outputSendTime, zero);
    // Must stay behind both the records, which point at these fields, and the KReqbar call.
    resetRequestStats();

    const time_t now = time(nullptr);
    // Flushes at most once every 10 seconds: after a flush at 100, a request ending at 109 waits
    // and one at 110 flushes. The time is stored first, so a failed flush also waits for the next
    // interval.
    if (now - s_lastSessionsFlush > 9) {
        s_lastSessionsFlush = now;
        updateIntermediateSessionsStats();
    }
}

void KMStatistics::updateIntermediateSessionsStats()
{
    const char* statsDir = kovo_get_stats_dir();
    const QByteArray dir = QByteArray(statsDir ? statsDir : "") + "/";
    for (auto app = _activeSessions.constBegin(); app != _activeSessions.constEnd(); ++app) {
        for (const QByteArray& key : app.value()) {
            const QByteArray path = dir + QByteArray::number(app.key()) + "_" + KMD5::hash(key);
            // The name is the application id, an underscore and the hash of the session id, so an
            // application has one marker per session and an existing file needs no work.
            QFile marker(QFile::decodeName(path));
            if (marker.exists())
                continue;
            if (!marker.open(QIODevice::WriteOnly)) {
                KLOG(MON_LOG, KDebug::KERROR) << "Cannot create statistics file" << path;
                // Leaves the session sets uncleared, so the next flush tries again; markers
                // already written are then skipped by the exists test.
                return;
            }
            // Set explicitly after creation, because the process umask could otherwise take away
            // the group's access.
            marker.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                  | QFileDevice::WriteGroup);
            marker.close();
        }
    }
    _activeSessions.clear();
}
