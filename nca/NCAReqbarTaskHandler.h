#ifndef NCAREQBARTASKHANDLER_H
#define NCAREQBARTASKHANDLER_H

#include "KDbConnectionPtr.h"
#include "NCATaskHandler.h"

#include <QtCore/QString>

/// The per-request inspection toolbar on a node: switching it off (59),
/// trimming its URL-tracking data (60) and rewriting the list of its valid
/// access tokens that the PHP workers read (61). Every failure is logged;
/// the tasks always end normally.
class NCAReqbarTaskHandler : public NCATaskHandler
{
public:
    bool run(NCATask& task, NCA& daemon, KDbConnection& connection, int argument) override;

    static void installAll();

    static void doDisableReqbar(NCATask& task, KDbConnectionPtr connection);
    static void doCleanupUrlTrackingDb(NCATask& task, KDbConnectionPtr connection);
    static void doUpdateReqbarAllowdHostsDirective(NCATask& task, KDbConnectionPtr connection);

    /// Sets one directive of the blueprint (searched in the table of
    /// directiveType, -1 for all) and in its ini file, raises the written-to-disk
    /// event and, for a row addressed to every node, queues the task for the
    /// other members. Throws KException "Could not locate directive '%1' in
    /// the database" before writing anything when the blueprint lacks it.
    static void updateSingleDirective(NCATask& task, KDbConnectionPtr connection, const QString& name,
                                      const QString& value, int directiveType);

    /// "oxlen_selective_access.json" in the configuration directory.
    static QString selectiveAccessFile(const NCATask& task);
};

#endif // NCAREQBARTASKHANDLER_H
