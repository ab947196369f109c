#ifndef JQCLIJOBWRAPPER_H
#define JQCLIJOBWRAPPER_H

#include "JqJobWrapper.h"

class JqCliProcess;

/// A command-line or PHP command-line job on the execution thread, with
/// its child process once started.
class JqCliJobWrapper : public JqJobWrapper
{
public:
    explicit JqCliJobWrapper(const JqJob& job)
        : JqJobWrapper(job)
    {
    }
    /// Schedules the process, if any, for deletion.
    ~JqCliJobWrapper() override;

    /// The job's own executable when set, else the installation's PHP
    /// command-line program.
    QString getExecutable() const;

    JqCliProcess* process = nullptr;
    bool aborted = false;
};

#endif // JQCLIJOBWRAPPER_H
