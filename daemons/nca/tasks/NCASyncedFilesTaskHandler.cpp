#include "NCASyncedFilesTaskHandler.h"

#include "KDbConnection.h"
#include "KException.h"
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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}
} // namespace

void NCASyncedFilesTaskHandler::installAll()
{
    NCATaskDispatchTable::add({nca::UpdateFile, NCATaskDispatchTable::call(doUpdateFile)});
}

QString NCASyncedFilesTaskHandler::replaceFileContent(const QString& path, const QByteArray& content)
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = target + ".tmp";
    struct stat st;
    const bool haveMode = ::stat(target.constData(), &st) == 0;
    // A stale file or a planted link at the temporary name is not written through.
    ::unlink(temporary.constData());
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return systemError();
    QString failure;
    if (haveMode && ::fchmod(fd, st.st_mode & 07777) != 0)
        failure = systemError();
    qint64 written = 0;
    while (failure.isEmpty() && written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failure = systemError();
            break;
        }
        written += n;
    }
    // On disk before the rename: after a crash the name holds the old content or the new.
    while (failure.isEmpty() && ::fsync(fd) != 0) {
        if (errno != EINTR)
            failure = systemError();
    }
    if (::close(fd) != 0 && failure.isEmpty())
        failure = systemError();
    if (failure.isEmpty() && ::rename(temporary.constData(), target.constData()) != 0)
        failure = systemError();
    if (!failure.isEmpty())
        ::unlink(temporary.constData());
    return failure;
}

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
                    continue;
                }
            }

            const QString failure = replaceFileContent(path, file.getContentString().toLocal8Bit());
            if (failure.isEmpty())
                KLOG(NCA_LOG, KDebug::KDBG1) << "File:" << path << "updated successfully";
            else
                KLOG(NCA_LOG, KDebug::KERROR) << "Failed to open file:" << path << "for write." << failure;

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

void NCASyncedFilesTaskHandler::doSyncFiles(NCATask&, KDbConnectionPtr connection)
{
    for (auto it = NCATask::_filesMap.cbegin(); it != NCATask::_filesMap.cend(); ++it) {
        const QString& path = it.value();
        KLOG(NCA_LOG, KDebug::KDBG3) << "Sync file:" << path << "to disk";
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
            if (!file.open(QIODevice::ReadOnly))
                throw KException(
                    QStringLiteral("Error while opening file '%1' for read. %2").arg(path, file.errorString()));
            const QByteArray onDisk = file.readAll();
            file.close();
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
    const int nodeId = task._config._nodeId;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting messages and notifications from the database for NodeID:" << nodeId;
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleteing notifications...";
    NCANotificationsManager::remove(connection, -1, nodeId);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleteing messages...";
    NCAMessage::deleteByNode(connection, nodeId);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Deleting messages and notifications from the database for NodeID:" << nodeId
                                 << "... done";
}
