/*
 * Keeps a fixed set of text files equal between the cluster database and the disk, and clears a
 * node's messages. The set is NCATask::_filesMap, from a short name to a full path, filled when
 * the first task is built. New contents go to the database first, then to this node's disk, and
 * then to the other members as copies of the task; the sync goes the other way, from database to
 * disk. Both write through replaceFileContent and treat files one by one, so one failed write does
 * not stop the rest.
 */
#include "NCASyncedFilesTaskHandler.h"

#include "KDbConnection.h"
#include "KException.h"
#include "KFileUtils.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "NCAFiles.h"
#include "NCALog.h"
#include "NCAMessage.h"
#include "NCANodeStatus.h"
#include "NCANotificationsManager.h"
#include "NCARestartManager.h"
#include "NCATask.h"
#include "NCATaskDispatchTable.h"
#include "NCATaskType.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstring>

namespace
{
// Reads errno, so it must be called right after the failing operation, before another call can
// overwrite the value.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}
} // namespace

void NCASyncedFilesTaskHandler::installAll()
{
    // Only the update has a queue row; doSyncFiles and doCleanMessages are not entered here.
    NCATaskDispatchTable::add({nca::UpdateFile, NCATaskDispatchTable::call(doUpdateFile)});
}

QString NCASyncedFilesTaskHandler::replaceFileContent(const QString& path, const QByteArray& content)
{
    // The callers say which file; the text they add is the system's.
    QString failure;
    return KFileUtils::replaceFileContent(path, content, ".tmp", 0644, NCA_LOG, &failure) ? QString() : systemError();
}

// The extra data is an array of objects, for example [{"name":"functions","content":"abc"}], which
// writes abc to functions.txt in the etc directory. A KException that leaves the loop is logged
// and swallowed, so the dispatcher sees a normal end, but the broadcast is skipped.
void NCASyncedFilesTaskHandler::doUpdateFile(NCATask& task, KDbConnectionPtr connection)
{
    try {
        KJSONRoot root(task._extraData);
        KJSONElement items = root.toElement();
        if (!items.isArray())
            throw KException(QStringLiteral("EXTRA_DATA is not a JSON array"));
        const int count = items.arraySize();
        for (int i = 0; i < count; ++i) {
            const KJSONElement item = items.arrayItem(i);
            const QString name = item.namedObject(QStringLiteral("name")).toString();
            const QString content = item.namedObject(QStringLiteral("content")).toString();
            // The name from the request is used as a key, never as a path, so only files in the
            // map can be written. Unknown names give an empty path and are skipped.
            const QString path = NCATask::_filesMap.value(name);
            if (path.isEmpty()) {
                KLOG(NCA_LOG, KDebug::KWARNING) << "Could not map file:" << name << "to its full path";
                continue;
            }
            KLOG(NCA_LOG, KDebug::KDBG1) << "Updating file: " << path << "Content:" << content;
            NCAFiles file(name);
            file.setContent(content);

            if (task._nodeId == -1) {
                try {
                    file.update(connection);
                } catch (const KException& e) {
                    KLOG(NCA_LOG, KDebug::KERROR) << "Failed to update file content into the database. '" << path
                                                  << "'." << e.what();
                    // Without its database copy the file must not reach the disk either: the next
                    // doSyncFiles would put the old content back.
                    continue;
                }
            }

            // Writes the content as NCAFiles returns it, not the raw request text. doSyncFiles
            // compares the disk with the same conversion of the stored record; a different one
            // here would make it see a change where there is none.
            const QString failure = replaceFileContent(path, file.getContentString().toLocal8Bit());
            if (failure.isEmpty())
                KLOG(NCA_LOG, KDebug::KDBG1) << "File:" << path << "updated successfully";
            else
                KLOG(NCA_LOG, KDebug::KERROR) << "Failed to open file:" << path << "for write." << failure;

            // Not reached for unmapped names or failed database writes, which leave the iteration
            // earlier.
            NCANodeStatus::updateRestartRequired(connection, task._config.getNodeInfo(), QString());
            NCARestartManager::get()->setState(2);
            KLOG(NCA_LOG, KDebug::KDBG1) << "Node status updated to STATUS_RESTART_REQUIRED";
        }
        // The copies carry their member's id: they write the disk, not the database.
        if (task._nodeId == -1)
            task.broadcast(connection, nca::UpdateFile, nullptr, task._extraData, false);
    } catch (const KException& e) {
        KLOG(NCA_LOG, KDebug::KERROR) << "NCATask::doUpdateFile error:" << e.what();
    }
}

// Unlike doUpdateFile, this does not mark the node as needing a restart.
void NCASyncedFilesTaskHandler::doSyncFiles(NCATask&, KDbConnectionPtr connection)
{
    for (auto it = NCATask::_filesMap.cbegin(); it != NCATask::_filesMap.cend(); ++it) {
        const QString& path = it.value();
        KLOG(NCA_LOG, KDebug::KDBG3) << "Sync file:" << path << "to disk";
        // The try is inside the loop, so a file that cannot be loaded, read or written costs a
        // warning and the next one still gets its turn.
        try {
            NCAFiles record(it.key());
            record.load(connection);
            // A file the cluster holds no copy of keeps the node's: an empty
            // privacy list would let what it masks through.
            if (record._lines.isEmpty()) {
                KLOG(NCA_LOG, KDebug::KDBG2) << "File '" << path << "' has no copy in the database; kept as it is";
                continue;
            }
            const QByteArray stored = record.getContentString().toLocal8Bit();
            QFile file(path);
            // Opening for reading fails on a missing file, and the exception skips the write: this
            // is why the sync never creates a file.
            if (!file.open(QIODevice::ReadOnly))
                throw KException(
                    QStringLiteral("Error while opening file '%1' for read. %2").arg(path, file.errorString()));
            const QByteArray onDisk = file.readAll();
            file.close();
            // A comparison of bytes: a single extra newline at the end of the disk copy is enough
            // to have it rewritten, while equal files are not touched.
            if (onDisk == stored) {
                KLOG(NCA_LOG, KDebug::KDBG3) << "File '" << path << "' is already up-to-date";
                continue;
            }
            KLOG(NCA_LOG, KDebug::KDBG2) << "File '" << path << "' is modified, will update its content";
            const QString failure = replaceFileContent(path, stored);
            if (!failure.isEmpty())
                throw KException(QStringLiteral("Error while writing file content '%1'. %2").arg(path, failure));
        } catch (const KException& e) {
            KLOG(NCA_LOG, KDebug::KWARNING) << e.what();
        }
    }
}

void NCASyncedFilesTaskHandler::doCleanMessages(NCATask& task, KDbConnectionPtr connection)
{
    // Taken from the configuration, not from task._nodeId, which is -1 when the task's row was
    // addressed to no particular node. Messages stored under node -1 stay, whereas a restart
    // deletes those too.
    const int nodeId = task._config._nodeId;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting messages and notifications from the database for NodeID:" << nodeId;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleteing notifications...";
    NCANotificationsManager::remove(connection, -1, nodeId);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleteing messages...";
    NCAMessage::deleteByNode(connection, nodeId);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting messages and notifications from the database for NodeID:" << nodeId
                                 << "... done";
}
