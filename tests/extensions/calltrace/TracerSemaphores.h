#ifndef TRACERSEMAPHORES_H
#define TRACERSEMAPHORES_H

#include "KSemaphore.h"
#include "TestFiles.h"

#include <QtCore/QFile>

/// The tracer's semaphores around one test whose hosts key them in the
/// installation's temporary directory (KOVO_TMPDIR).
namespace TracerSemaphores
{
/// Both semaphores exist with two free slots before a host comes. A key file
/// may get the inode (and so the key) of one gone before whose semaphore was
/// left behind: such a one is removed and made again.
inline void makeFresh()
{
    for (const char* name : {"kct_buffer_semaphore", "kct_dump_request_semaphore"}) {
        for (int attempt = 0; attempt < 20; attempt++) {
            KSemaphore sem(2, QString::fromLatin1(name), 0660, KDebug::STDERR);
            if (sem.isOk() && sem.getCurrentCount() == 2)
                break;
            sem.remove();
        }
    }
}

/// The semaphores outlive the processes: removes the ones the test and its
/// hosts made (the tracer log's rotation guard among them).
inline void removeAll(const QString& tmpDir)
{
    for (const char* name : {"kct_buffer_semaphore", "kct_dump_request_semaphore", "code_tracing_rotationSem"}) {
        if (QFile::exists(tmpDir))
            KSemaphore(QString::fromLatin1(name), KDebug::STDERR).remove();
    }
    TestFiles::removeSemaphoresKeyedIn(tmpDir);
}
} // namespace TracerSemaphores

#endif // TRACERSEMAPHORES_H
