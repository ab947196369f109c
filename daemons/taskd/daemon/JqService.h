#ifndef JQSERVICE_H
#define JQSERVICE_H

#include "KService.h"

#include <QtCore/QString>

class JqConfig;
class TASKD_NCAStatusReporter;

/// The job queue daemon on the daemon shell: reads the command line and the
/// configuration, opens the job store and the client socket, runs the event
/// loop on the main thread and puts this node's running jobs back to pending
/// when it ends.
class JqService : public KService
{
public:
    JqService(QCoreApplication* application, int argc, char** argv);
    ~JqService() override;

    bool serviceInit(int argc, char** argv) override;
    int serviceMain(int argc, char** argv) override;
    void serviceShutdown() override;
    /// Ends the threads the start began (execution, rescheduling, statistics,
    /// the node agent's channel) and waits for them; again, nothing happens.
    /// Main thread only.
    void stopThreads();

    /// The ini file named by "-f" (the last one given) and whether "-i" was
    /// given; false, with the usage printed, for an unknown argument, "-f"
    /// without a path or no "-f" at all. "-e" is skipped.
    static bool parseArguments(int argc, char** argv, QString& iniPath, bool& logToStderr);
    static void printUsage();
    /// Why the daemon cannot start from this ini file (missing, a directory,
    /// unreadable, or outside an installation's etc/ directory), or an empty text.
    static QString iniFileProblem(const QString& iniPath);

    int loopResult = 0;
    bool logToStderr = false;
    /// Set once the service made the configuration singleton; it destroys it.
    JqConfig* config = nullptr;
    /// The node agent's channel; served from `serviceMain` on.
    TASKD_NCAStatusReporter* ncaReporter = nullptr;
};

#endif // JQSERVICE_H
