#ifndef NCAPHPVERSIONTASKHANDLER_H
#define NCAPHPVERSIONTASKHANDLER_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>

class KDbConnection;
class NCA;
class NCATask;
class NCAConfig;

/// Switches the node's active PHP version (task 75), writes the node's
/// profile row, and answers the GUI's request for the PHP information page
/// (task 28).
class NCAPhpVersionTaskHandler
{
public:
    /// Enters the rows of its task ids, each with its operation, in the
    /// dispatch table.
    static void installAll();

    /// Points <install>/php/active at the version, restarts the web server,
    /// marks the version active in NCA_PHP_VERSIONS and rewrites the profile.
    /// False, with nothing changed, for a version that is not one of the
    /// installed version directories or has no PHP binary. Database failures
    /// are KException.
    static bool doSwitchPHPVersion(NCATask& task, const QString& version, const NCAConfig& config,
                                   KDbConnectionPtr connection);
    static void doHandleSwitchPHPTask(NCATask& task, KDbConnectionPtr connection);
    /// Asks the internal web server for this node's facts and writes its
    /// NCA_NODES_PROFILE row; failures are logged.
    static void writeNodeProfile(const NCAConfig& config, KDbConnectionPtr connection);
    /// Stores the PHP information page, zlib-compressed, as the task's reply.
    static void doGetPHPInfo(NCATask& task, KDbConnectionPtr connection);
};

#endif // NCAPHPVERSIONTASKHANDLER_H
