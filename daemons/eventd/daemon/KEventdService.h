#ifndef KEVENTDSERVICE_H
#define KEVENTDSERVICE_H

#include "KService.h"

#include <QtCore/QString>

/// The event daemon on the daemon shell: reads the configuration, takes the
/// single-instance lock, builds the manager and runs it until a signal.
class KEventdService : public KService
{
public:
    KEventdService(QCoreApplication* application, const QString& serviceName, int argc, char** argv, bool handleSigTerm,
                   bool handleSigInt);

    /// Before the shell detaches: the arguments name a readable ini file.
    /// Otherwise the usage or the fault is written on the daemon's stream
    /// (standard error until the configuration is read) and false returned,
    /// so the process that was started ends with a failure.
    bool checkArguments();

    /// The first argument is the daemon's ini file, after "-i" when the
    /// command line follows the usage text; its descriptors are read from
    /// the installation's share/descriptors beside the ini file's etc/.
    bool serviceInit(int argc, char** argv) override;
    int serviceMain(int argc, char** argv) override;
    void serviceShutdown() override;

    /// The daemon's start-up failed after the initialisation (its databases
    /// could not be opened, for one): the process ends with code 1.
    bool startupFailed() const { return _startupFailed; }

    static void printUsage();
    /// The ini file of the command line (without "-e"); empty when none is given.
    static QByteArray iniArgument(int argc, char** argv);
    /// Why the file cannot serve as the daemon's ini file; empty when it can.
    static QString iniFileProblem(const QString& path);

private:
    bool _startupFailed = false;
};

#endif // KEVENTDSERVICE_H
