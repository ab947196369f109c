#ifndef NCASYNCEDFILESTASKHANDLER_H
#define NCASYNCEDFILESTASKHANDLER_H

#include "KDbConnectionPtr.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

class KDbConnection;
class NCA;
class NCATask;

/// The text files every member keeps alike (privacy lists, the traced
/// functions list): new contents from the GUI (task 70) and making the disk
/// copies equal to the database copies. Also the clean-up of a node's
/// messages when it leaves the cluster.
class NCASyncedFilesTaskHandler
{
public:
    /// Enters the rows of its task ids, each with its operation, in the
    /// dispatch table.
    static void installAll();

    /// Task 70; failures are logged.
    static void doUpdateFile(NCATask& task, KDbConnectionPtr connection);
    /// Rewrites the disk copies that differ from the database copies; a
    /// missing disk file stays missing.
    static void doSyncFiles(NCATask& task, KDbConnectionPtr connection);
    /// Deletes this node's message-centre entries and daemon messages.
    static void doCleanMessages(NCATask& task, KDbConnectionPtr connection);

    /// Replaces the file's content through a temporary file in the same
    /// directory and a rename, so a reader sees the old or the new content,
    /// never a part. The file keeps its owner, group and mode
    /// (KFileUtils::replaceFileContent). Empty on success, else why not.
    static QString replaceFileContent(const QString& path, const QByteArray& content);
};

#endif // NCASYNCEDFILESTASKHANDLER_H
