#ifndef NCAPHPVERSIONTASKHANDLER_H
#define NCAPHPVERSIONTASKHANDLER_H

#include "KDbConnectionPtr.h"
#include "NCATaskHandler.h"

#include <QtCore/QString>

#include <functional>

class NCAConfig;

/// Switches the node's active PHP version (task 75), writes the node's
/// profile row, and answers the GUI's request for the PHP information page
/// (task 28).
class NCAPhpVersionTaskHandler : public NCATaskHandler
{
public:
    bool run(NCATask& task, NCA& daemon, KDbConnection& connection, int argument) override;

    /// Plugs one shared handler in for tasks 75 and 28.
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

    /// Creates the blueprint of a PHP version that has no extension rows yet
    /// (the daemon's blueprint creation; until it is built, a warning).
    static std::function<void(KDbConnectionPtr, const QString&)> createBlueprint;
};

#endif // NCAPHPVERSIONTASKHANDLER_H
