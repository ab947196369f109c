/*
 * Clears caches and refreshes the page-cache rules when a task asks for it. installAll binds the
 * task ids to the operations, and most of these turn the task's extra data into parameters for a
 * helper script reached through NCAUserWebServer. cleanCache puts events around such a call and
 * throws when it fails, while callWithPayload hands the extra data on as it is and reports failure
 * by its result. Around the local work an operation may send a command to the statistics daemon,
 * over the channel guarded by NCANetwork::MUTEX, and broadcast a task to the other nodes.
 */
#include "NCACacheTaskHandler.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "NCADataCacheEntryDeletedPayload.h"
#include "NCAEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCANetwork.h"
#include "NCAPageCacheHandler.h"
#include "NCAPageCacheRulesUpdatedEvent.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCATaskType.h"
#include "NCAUserWebServer.h"

#include <mutex>

namespace
{
/// A handle over the task's connection that never gives it back to a pool.
KDbConnectionPtr borrowed(KDbConnection& connection)
{
    // The handle points at the caller's connection, so it must not outlive the call it is made
    // for.
    return KDbConnectionPtr(&connection, false);
}

void raise(NCATask& task, KDbConnection* connection, int eventId)
{
    NCAEvent event(eventId, &task._config, connection);
    NCAEventDispatcher::get()->processEvent(event);
}

/// A JSON member's value as a query parameter carries it.
QByteArray valueText(const KJSONElement& element)
{
    // A string goes without its JSON quotes, a number 12 as the text 12 and null as an empty
    // value. Arrays and objects reach the default case and are sent as JSON text, so a list of
    // rule ids stays one parameter.
    switch (element.getType()) {
    case KJSONElement::String:
        return element.toString().toUtf8();
    case KJSONElement::Number:
    case KJSONElement::True:
    case KJSONElement::False:
        return element.getValue().toString().toUtf8();
    case KJSONElement::Null:
        return QByteArray();
    default:
        return element.format(false).toUtf8();
    }
}

// Locks the shared channel for this one send. doCalcDataCacheSize does without this helper because
// it holds the same mutex for longer.
void sendToStatsd(nca::CommandType command)
{
    std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
    NCANetwork::get().sendCommand(NCANetwork::STATSD, command);
}

/// One call of the clean-cache helper between the start and end events;
/// a failure raises the failure event and leaves as KException.
void cleanCache(NCATask& task, KDbConnection& connection, const QString& cache,
                const NCAUserWebServer::Parameters& extra, KDebug::debug_level_t callingLevel)
{
    // The cache name comes first and the extra parameters follow in the order they were collected.
    NCAUserWebServer::Parameters parameters;
    parameters.append(qMakePair(QByteArray("cache"), cache.toUtf8()));
    parameters += extra;
    // Raised ahead of the call, so that the failed or the ended event below follows a start.
    raise(task, &connection, NCAEventId::CacheClearStarts);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Cleaning cache..." << cache;
    NCAUserWebServer web(task._config);
    KLOG(NCA_LOG, callingLevel) << "Calling" << web.url(NCAUserWebServer::CleanCache, parameters);
    // The throw also skips the rest of the calling operation: after a failed clear no statistics
    // command is sent and nothing is broadcast to the other nodes.
    if (!web.call(NCAUserWebServer::CleanCache, parameters)) {
        raise(task, &connection, NCAEventId::CacheClearFailed);
        throw KException(QStringLiteral("Could not clear cache. %1").arg(web.errorString()));
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Cleaning cache... done";
    raise(task, &connection, NCAEventId::CacheClearEnded);
}

/// The payload helpers of the page cache and the data cache; false (logged
/// as `failure` with the fetch's error) when the helper did not answer 200.
bool callWithPayload(NCATask& task, NCAUserWebServer::Script script, const char* callingText, QString* error)
{
    // One list serves both the logged URL and the call, so the log shows what was really asked
    // for.
    const NCAUserWebServer::Parameters parameters{qMakePair(QByteArray("payload"), task._extraData)};
    NCAUserWebServer web(task._config);
    const QString url = web.url(script, parameters);
    KLOG(NCA_LOG, KDebug::KDBG1) << callingText << url;
    // `error` is written on failure alone; callers read it just when the result is false.
    if (!web.call(script, parameters)) {
        *error = web.errorString();
        return false;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Calling" << url << "...done";
    return true;
}
} // namespace

void NCACacheTaskHandler::installAll()
{
    using Table = NCATaskDispatchTable;
    // Both ids share doClearCache, which tells them apart by the task's own id.
    Table::add({nca::ClearBytefastCache, Table::call(doClearCache)});
    Table::add({nca::ClearPageCacheCache, Table::call(doClearCache)});
    Table::add({nca::ClearDataCacheDiskCache, Table::call(doClearDataCache)});
    Table::add({nca::ClearDataCacheShmCache, Table::call(doClearDataCache)});
    // The argument tells the disk cache (56) from the shared-memory one (57).
    Table::add({nca::ClearDataCacheDiskCacheExt, Table::call(doClearDataCacheWithParams), Table::EraseAfter, 1});
    Table::add({nca::ClearDataCacheShmCacheExt, Table::call(doClearDataCacheWithParams), Table::EraseAfter, 0});
    // The first two rows relay what happened on this node, the next two are what the other nodes
    // receive. The relayed ids differ from the incoming ones, and their handlers do not broadcast,
    // so a deletion does not circle between the nodes.
    Table::add({nca::DataCacheEntryDeleted, Table::call(doDataCacheEntryDeleted)});
    Table::add({nca::DataCacheNSCleared, Table::call(doDataCacheNSCleared)});
    Table::add({nca::DataCacheDeleteEntry, Table::call(doDataCacheDeleteEntry)});
    Table::add({nca::DataCacheClearNS, Table::call(doDataCacheDeleteClearNS)});
    Table::add({nca::CalculateDataCacheSize, Table::call(doCalcDataCacheSize)});
    // One handler serves these five ids. It broadcasts under the id it was called with, so a
    // receiving node runs the same request.
    Table::add({nca::PageCacheAllCacheCleared, Table::call(doPageCacheTaskWithPayload)});
    Table::add({nca::PageCacheCacheClearedByURI, Table::call(doPageCacheTaskWithPayload)});
    Table::add({nca::PageCacheCacheClearedByRule, Table::call(doPageCacheTaskWithPayload)});
    Table::add({nca::PageCacheCacheClearedByRuleIds, Table::call(doPageCacheTaskWithPayload)});
    Table::add({nca::PageCacheCacheClearedByKey, Table::call(doPageCacheTaskWithPayload)});
    Table::add({nca::PageCacheRulesUpdated, Table::call(doUpdatePageCacheRules)});
}

// Collects the object's members and derives the cache name from them. `parameters` must arrive
// empty, since its being empty afterwards stands for the whole page cache. For the page-cache
// task, {"rule":"home"} gives pagecache_by_rule, {"rules":[3,4]} gives pagecache_by_rules_ids, and
// empty extra data gives pagecache.
QString NCACacheTaskHandler::clearCacheParameters(int taskId, const QByteArray& extraData,
                                                  NCAUserWebServer::Parameters& parameters)
{
    bool namesRules = false;
    if (!extraData.isEmpty()) {
        // Members read before a parse failure still count.
        try {
            KJSONRoot root(extraData);
            KJSONElement top = root.toElement();
            if (top.getType() == KJSONElement::Object) {
                for (KJSONElement member = top.firstChild(); member.isOk(); member = top.nextChild()) {
                    const QByteArray name = member.objectName().toUtf8();
                    const QByteArray value = valueText(member);
                    // A match within the name or the value is enough, and once found it holds for
                    // the members that follow.
                    namesRules = namesRules || name.contains("rules") || value.contains("rules");
                    parameters.append(qMakePair(name, value));
                }
            }
        } catch (const KException&) {
        }
    }
    // The opcode cache has one name whatever the extra data says, though members that were read
    // still go to the helper as parameters.
    if (taskId == nca::ClearBytefastCache)
        return QStringLiteral("bytefast");
    if (parameters.isEmpty())
        return QStringLiteral("pagecache");
    return namesRules ? QStringLiteral("pagecache_by_rules_ids") : QStringLiteral("pagecache_by_rule");
}

// Key and namespace belong together by position: the second keys[] goes with the second
// namespaces[]. Both are therefore appended for an item in the same pass, and an empty array gives
// no parameters.
NCAUserWebServer::Parameters NCACacheTaskHandler::dataCacheKeyParameters(const QByteArray& extraData)
{
    NCAUserWebServer::Parameters parameters;
    KJSONRoot root(extraData);
    const KJSONElement items = root.toElement();
    const int count = items.arraySize();
    for (int i = 0; i < count; ++i) {
        const KJSONElement item = items.arrayItem(i);
        // PHP gathers repeated parameters into an array when their name ends in []; without the
        // brackets the last value would replace the earlier ones.
        parameters.append(qMakePair(QByteArray("keys[]"), item.namedObject(QStringLiteral("key")).toString().toUtf8()));
        parameters.append(
            qMakePair(QByteArray("namespaces[]"), item.namedObject(QStringLiteral("namespace")).toString().toUtf8()));
    }
    return parameters;
}

void NCACacheTaskHandler::doClearCache(NCATask& task, KDbConnection& connection)
{
    NCAUserWebServer::Parameters extra;
    const QString cache = clearCacheParameters(task._taskId, task._extraData, extra);

    cleanCache(task, connection, cache, extra, KDebug::KDBG3);

    // Clearing the opcode cache sends no command to the statistics daemon.
    if (task._taskId == nca::ClearPageCacheCache) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Sending data cache size calculation";
        sendToStatsd(nca::CMD_PAGECACHE_CLEARED);
    }
    const KDbConnectionPtr handle = borrowed(connection);
    // The copy keeps the task id, so the receiver runs this method too; this check is what stops a
    // task addressed to one node from being sent on again.
    if (task.shouldBroadcastTask(handle)) {
        // The copies clear the whole cache of that kind.
        KLOG(NCA_LOG, KDebug::KDBG1) << "Broadcasting the request to other nodes";
        task.broadcast(handle, task._taskId, nullptr, QByteArray(), false);
    }
}

void NCACacheTaskHandler::doClearDataCache(NCATask& task, KDbConnection& connection)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "doClearDataCache is called";
    // The flag picks both the helper's cache name and the statistics command, which have to name
    // the same cache.
    const bool disk = task._taskId == nca::ClearDataCacheDiskCache;
    cleanCache(task, connection, disk ? QStringLiteral("datacache_disk") : QStringLiteral("datacache_shm"),
               NCAUserWebServer::Parameters(), KDebug::KDBG3);
    const KDbConnectionPtr handle = borrowed(connection);
    if (task.shouldBroadcastTask(handle)) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Broadcasting the request to other nodes";
        task.broadcast(handle, task._taskId, nullptr, QByteArray(), false);
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Sending data cache size calculation";
    // Sent after the broadcast, so an exception from the broadcast leaves the statistics daemon
    // untold.
    sendToStatsd(disk ? nca::CMD_DISK_DATACACHE_CLEARED : nca::CMD_SHM_DATACACHE_CLEARED);
}

// Clears the listed keys here and broadcasts the same extra data, so the other nodes clear those
// keys and not their whole cache.
void NCACacheTaskHandler::doClearDataCacheWithParams(NCATask& task, KDbConnectionPtr connection, bool disk)
{
    const QString cache = disk ? QStringLiteral("datacache_disk") : QStringLiteral("datacache_shm");
    NCAUserWebServer::Parameters extra;
    try {
        extra = dataCacheKeyParameters(task._extraData);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "doClearDataCacheWithParams:" << e.what();
        // Going on with no parsed keys would call the helper with the cache name alone. Returning
        // here also means that no start event is raised.
        return;
    }
    // Stands outside the try, so a helper failure reaches the caller as KException instead of
    // ending in the log.
    cleanCache(task, *connection.Get(), cache, extra, KDebug::KDBG1);
    if (task.shouldBroadcastTask(connection)) {
        KLOG(NCA_LOG, KDebug::KDBG1) << "Broadcasting the request to other nodes";
        task.broadcast(connection, task._taskId, nullptr, task._extraData, false);
    }
}

// Forwards the extra data without parsing it; the receiving node's doDataCacheDeleteEntry finds
// out whether it is readable.
void NCACacheTaskHandler::doDataCacheEntryDeleted(NCATask& task, KDbConnectionPtr connection)
{
    try {
        task.broadcast(connection, nca::DataCacheDeleteEntry, nullptr, task._extraData, false);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << e.what();
    }
}

void NCACacheTaskHandler::doDataCacheNSCleared(NCATask& task, KDbConnectionPtr connection)
{
    try {
        task.broadcast(connection, nca::DataCacheClearNS, nullptr, task._extraData, false);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << e.what();
    }
}

// The payload is parsed as a check and for the log line. The helper gets the raw extra data, so a
// change to the parsed object would not reach it.
void NCACacheTaskHandler::doDataCacheDeleteEntry(NCATask& task, KDbConnectionPtr)
{
    NCADataCacheEntryDeletedPayload payload;
    try {
        payload = NCADataCacheEntryDeletedPayload::fromString(QString::fromUtf8(task._extraData));
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << e.what();
        return;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting" << payload._cache << "cache entries:"
                                 << QStringLiteral("(%1)").arg(payload._keys.join(QStringLiteral(", ")));
    QString error;
    // A failure ends in the log: there is no exception and no cache-clear event, unlike with
    // cleanCache.
    if (!callWithPayload(task, NCAUserWebServer::DataCacheDeleteEntry, "Calling", &error))
        KLOG(NCA_LOG, KDebug::KERROR) << QStringLiteral("Could not delete datacache entries. %1").arg(error);
}

// Reads the same payload form as doDataCacheDeleteEntry; the script called makes the keys count as
// namespaces.
void NCACacheTaskHandler::doDataCacheDeleteClearNS(NCATask& task, KDbConnectionPtr)
{
    NCADataCacheEntryDeletedPayload payload;
    try {
        payload = NCADataCacheEntryDeletedPayload::fromString(QString::fromUtf8(task._extraData));
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << e.what();
        return;
    }
    KLOG(NCA_LOG, KDebug::KDBG1) << "Clearing datacache namespace entries: [" << payload._cache
                                 << QStringLiteral("(%1)").arg(payload._keys.join(QStringLiteral(", "))) << "]";
    QString error;
    if (!callWithPayload(task, NCAUserWebServer::DataCacheClearNamespace, "Calling", &error))
        KLOG(NCA_LOG, KDebug::KERROR) << QStringLiteral("Could not delete datacache namespaces. [%1]").arg(error);
}

void NCACacheTaskHandler::doCalcDataCacheSize(NCATask& task, KDbConnectionPtr connection)
{
    KLOG(NCA_LOG, KDebug::KDBG1) << "Sending data cache size calculation";
    // Held across the broadcast too, as the other channel users expect.
    std::lock_guard<KMutex> lock(NCANetwork::MUTEX);
    // Sent directly, as sendToStatsd would lock the mutex this thread already holds.
    NCANetwork::get().sendCommand(NCANetwork::STATSD, nca::CMD_CALC_DATACACHE_SIZE);
    // A task with another node id than -1 stops here, so a copy meant for one node is not passed
    // on.
    if (task._nodeId == -1)
        task.broadcast(connection, nca::CalculateDataCacheSize, nullptr, QByteArray(), false);
}

void NCACacheTaskHandler::doPageCacheTaskWithPayload(NCATask& task, KDbConnectionPtr connection)
{
    QString error;
    if (!callWithPayload(task, NCAUserWebServer::PageCacheClean, "Calling:", &error)) {
        KLOG(NCA_LOG, KDebug::KERROR) << QStringLiteral("Error calling url. %1").arg(error);
        // Also skips the broadcast: the other nodes are asked only after the helper here has
        // succeeded.
        return;
    }
    if (task._nodeId == -1)
        task.broadcast(connection, task._taskId, nullptr, task._extraData, false);
}

// The event follows a successful update only. A failed one is logged and returns first, so
// listeners do not act on rules that were not rewritten.
void NCACacheTaskHandler::doUpdatePageCacheRules(NCATask& task, KDbConnection& connection)
{
    KLOG(NCA_LOG, KDebug::KDBG3) << "NCATask::doUpdatePageCacheRules";
    try {
        NCAPageCacheHandler::updateRulesFromDb(borrowed(connection), task._config);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "UpdatePageCacheRules:" << e.what();
        return;
    }
    NCAPageCacheRulesUpdatedEvent event(NCAEventId::PageCacheRulesUpdated, &task._config, &connection);
    NCAEventDispatcher::get()->processEvent(event);
}
