#ifndef NCACACHETASKHANDLER_H
#define NCACACHETASKHANDLER_H

#include "KDbConnectionPtr.h"
#include "NCAUserWebServer.h"

class KDbConnection;
class NCA;
class NCATask;

/// The caches inside the node's PHP workers (opcode cache, page cache, data
/// cache): the agent never touches them itself but asks the internal web
/// server's helper scripts to clear them, tells the statistics daemon, lets
/// the audit trail follow (events 59-61) and copies cluster-wide requests to
/// the other members. Also the page-cache rules file (task 26).
class NCACacheTaskHandler
{
public:
    /// Enters the rows of its task ids, each with its operation, in the
    /// dispatch table.
    static void installAll();

    /// Tasks 21 and 24: the whole opcode cache, or the page cache (whole, by
    /// rule or by rule ids, as the extra data's members say). Other code may
    /// call it on a task of its own (id 21, this node) to clear the opcode
    /// cache; a task addressed to one node is never broadcast. Throws when
    /// the helper fails.
    static void doClearCache(NCATask& task, KDbConnection& connection);
    /// Tasks 22 (disk) and 23 (shared memory): the whole data cache. Throws
    /// when the helper fails.
    static void doClearDataCache(NCATask& task, KDbConnection& connection);
    /// Tasks 56 (disk) and 57: the listed keys of the data cache. Throws when
    /// the helper fails; unreadable extra data is logged.
    static void doClearDataCacheWithParams(NCATask& task, KDbConnectionPtr connection, bool disk);
    /// Tasks 66 and 69: relays the extension's deletion to the other members
    /// as 67 and 68.
    static void doDataCacheEntryDeleted(NCATask& task, KDbConnectionPtr connection);
    static void doDataCacheNSCleared(NCATask& task, KDbConnectionPtr connection);
    /// Tasks 67 and 68: deletes the listed entries or namespaces on this node.
    static void doDataCacheDeleteEntry(NCATask& task, KDbConnectionPtr connection);
    static void doDataCacheDeleteClearNS(NCATask& task, KDbConnectionPtr connection);
    /// Task 74: the statistics daemon recomputes the data-cache size.
    static void doCalcDataCacheSize(NCATask& task, KDbConnectionPtr connection);
    /// Tasks 76, 77, 79, 80 and 81: the page-cache extension's own request,
    /// passed on unchanged.
    static void doPageCacheTaskWithPayload(NCATask& task, KDbConnectionPtr connection);
    /// Task 26: rewrites the page-cache rules file from the rule tables.
    static void doUpdatePageCacheRules(NCATask& task, KDbConnection& connection);

    /// Tasks 21 and 24: the clean-cache helper's extra parameters (each
    /// member of the extra data's object, in order; text that is not an
    /// object gives none) and the cache name they select.
    static QString clearCacheParameters(int taskId, const QByteArray& extraData,
                                        NCAUserWebServer::Parameters& parameters);
    /// Tasks 56 and 57: one "keys[]" and one "namespaces[]" parameter per
    /// item of the extra data's array. Throws KException when the text is
    /// not an array of objects with the two texts.
    static NCAUserWebServer::Parameters dataCacheKeyParameters(const QByteArray& extraData);
};

#endif // NCACACHETASKHANDLER_H
