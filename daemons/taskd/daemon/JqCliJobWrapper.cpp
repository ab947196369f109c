/*
 * Picks the program a command-line job runs and gives up its process at the end.
 */
#include "JqCliJobWrapper.h"

#include "JqCliProcess.h"
#include "JqConfig.h"
#include "KovoServerInfo.h"

#include <QtCore/QDir>

JqCliJobWrapper::~JqCliJobWrapper()
{
    // Deletion waits for the event loop, so process callbacks still running can return first.
    if (process)
        process->deleteLater();
}

QString JqCliJobWrapper::getExecutable() const
{
    if (!job.executable.isEmpty())
        return QDir::toNativeSeparators(job.executable);
    KovoServerInfo info(JqConfig::instance()->installDir(), QString());
    return QDir::toNativeSeparators(info.getPHPCli(QString()));
}
