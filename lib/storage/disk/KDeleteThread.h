#ifndef KDELETETHREAD_H
#define KDELETETHREAD_H

#include "KDebug.h"
#include "KThread.h"

#include <QtCore/QByteArray>

class QDir;

/// Deletes every visible regular file below a directory (the directories
/// stay; hidden names and what lies below hidden directories stay too).
/// The disk store runs it in the calling thread; it also keeps the one log
/// stream of the disk store in a process.
class KDeleteThread : public KThread
{
public:
    explicit KDeleteThread(const QByteArray& root);
    ~KDeleteThread() override;
    void run() override;
    void removeSubTree(const QDir& currentDir);

    /// Unlinks `path`; with `reportErrors` a failure is logged at ERROR.
    static bool safeDeleteFile(const QByteArray& path, bool reportErrors);
    static KDebug::StreamId errorStream();
    static void setErrorStream(KDebug::StreamId stream);

private:
    QByteArray m_root;
    static KDebug::StreamId m_errorStream;
};

#endif // KDELETETHREAD_H
