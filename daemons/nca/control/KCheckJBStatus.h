#ifndef KCHECKJBSTATUS_H
#define KCHECKJBSTATUS_H

#include "KScheduledTaskInterface.h"

#include <QtCore/QString>

/// Check of the Java bridge: connects to the TCP address its watchdog starts
/// it with and reports it offline (event 24, "jb") when that fails.
class KCheckJBStatus : public KScheduledTaskInterface
{
public:
    KCheckJBStatus();
    ~KCheckJBStatus() override;

    void process(NCASchedulerThread* scheduler) override;

    /// The value of a "-Dname=value" piece of a blank-separated command line,
    /// or the default when the piece is missing or not of that form.
    static QString doGetCommandLineProperty(const QString& commandLine, const QString& name,
                                            const QString& defaultValue);
};

#endif // KCHECKJBSTATUS_H
