#ifndef KEVENTDSERVICE_H
#define KEVENTDSERVICE_H

#include "KService.h"

/// The event daemon on the daemon shell: reads the configuration, takes the
/// single-instance lock, builds the manager and runs it until a signal.
class KEventdService : public KService
{
public:
    using KService::KService;

    /// argv[1] is the daemon's ini file; its descriptors are read from the
    /// installation's share/descriptors beside the ini file's etc/.
    bool serviceInit(int argc, char** argv) override;
    int serviceMain(int argc, char** argv) override;
    void serviceShutdown() override;

    static void printUsage();
};

#endif // KEVENTDSERVICE_H
