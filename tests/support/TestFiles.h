#ifndef TESTFILES_H
#define TESTFILES_H

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

/// Whole-file reads and writes for setting up and checking tests.
class TestFiles
{
public:
    /// The file's bytes; empty when it cannot be read.
    static QByteArray read(const QString& path);
    /// Writes (replaces) the file, creating its directory, and gives its path
    /// back. A file that cannot be written fails the running test.
    static QString write(const QString& path, const QByteArray& content);
    /// Replaces the "name=value" lines of the given directives in an ini
    /// file, or adds them at its end.
    static void setIniDirectives(const QString& path, const QMap<QByteArray, QByteArray>& directives);
    /// Removes the System V semaphores whose key files lie in `dir`: they
    /// outlive the processes that made them, and a later key file with the
    /// same inode would otherwise meet a stale semaphore.
    static void removeSemaphoresKeyedIn(const QString& dir);
    /// Whether the process is gone, or has ended and only waits for its
    /// parent (a zombie, which signals still reach).
    static bool processHasEnded(qint64 pid);
};

#endif // TESTFILES_H
