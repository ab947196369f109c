#ifndef NCADIRECTIVETASKHANDLER_H
#define NCADIRECTIVETASKHANDLER_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

class KDbConnection;
class NCA;
class NCATask;
class NCAConfig;
struct NCAContext;

/// Directive changes on a node: saving a request into the blueprint and
/// forwarding it (2), rewriting the ini files that differ from the blueprint
/// (12, 40 and the start-up apply), and changes of the agent's own
/// directives (27). Also the one-directive change other tasks use.
class NCADirectiveTaskHandler
{
public:
    /// Enters the rows of its task ids, each with its operation, in the
    /// dispatch table.
    static void installAll();

    /// Names of the agent's own directives begin with "kovo_server_daemon".
    static bool isNcaDirective(const QString& name);
    /// Task 27: announces every directive of the request (event 55), in name order.
    static void doNcaDirectiveModified(NCATask& task, NCA* daemon, KDbConnectionPtr connection);
    /// Task 2: writes the request into the blueprint inside one transaction,
    /// raises 14 per changed row and 15 once, and forwards task 12 (or, for the
    /// agent's own directives, handles and forwards task 27). True: apply now.
    static bool doSaveBlueprintWithDirectivesAndBroadcast(NCATask& task, NCA* daemon, KDbConnectionPtr connection);
    static void doApplyBlueprint(NCATask& task, KDbConnectionPtr connection, bool suppressRestartMark);
    /// Rewrites the ini files of every PHP version that differ from the
    /// blueprint (comments kept), optionally brings the loaded extensions in
    /// line, syncs the cluster's files and marks the node restart-required
    /// when PHP must restart to see the change. A failed extension check
    /// (KException) is thrown once the rest of the apply is done.
    static void doApplyBlueprintWithExtensions(NCATask& task, KDbConnectionPtr connection, bool suppressRestartMark,
                                               bool withExtensions);
    /// The start-up apply on a cluster member; exceptions reach the caller.
    static void syncronizeDirectives(KDbConnectionPtr connection, const NCAConfig& config, bool suppressRestartMark,
                                     const NCAContext& context);

    /// Sets one directive of the blueprint (searched in the table of
    /// directiveType, -1 for all) and in its ini file, raises the written-to-disk
    /// event and, for a row addressed to every node, queues the task for the
    /// other members. Throws KException "Could not locate directive '%1' in
    /// the database" before writing anything when the blueprint lacks it.
    static void updateSingleDirective(NCATask& task, KDbConnectionPtr connection, const QString& name,
                                      const QString& value, int directiveType);

private:
    /// Checks the active PHP's extensions against the blueprint and enables
    /// what it wants loaded, then disables what it wants unloaded, in every
    /// installed PHP version. A failing name is logged and skipped; a failing
    /// check throws KException.
    static void doSynchronizeExtensions(NCATask& task, KDbConnectionPtr connection, unsigned& restartCounter);
};

#endif // NCADIRECTIVETASKHANDLER_H
