#ifndef NCAREQBARTASKHANDLER_H
#define NCAREQBARTASKHANDLER_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

class KDbConnection;
class NCA;
class NCATask;

/// The per-request inspection toolbar on a node: switching it off (59),
/// trimming its URL-tracking data (60) and rewriting the list of its valid
/// access tokens that the PHP workers read (61). Every failure is logged;
/// the tasks always end normally.
class NCAReqbarTaskHandler
{
public:
    /// Enters the rows of its task ids, each with its operation, in the
    /// dispatch table.
    static void installAll();

    static void doDisableReqbar(NCATask& task, KDbConnectionPtr connection);
    static void doCleanupUrlTrackingDb(NCATask& task, KDbConnectionPtr connection);
    static void doUpdateReqbarAllowdHostsDirective(NCATask& task, KDbConnectionPtr connection);

    /// "oxlen_selective_access.json" in the configuration directory.
    static QString selectiveAccessFile(const NCATask& task);
};

#endif // NCAREQBARTASKHANDLER_H
