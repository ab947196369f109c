/*
 * Keeps the files listed in NCATask::_filesMap in step between disk, database and export archive.
 * Two event callbacks drive it: a join start picks one copy direction for the whole set, and a
 * configuration export collects the raw bytes of each file. The map pairs the key of a stored copy
 * with the file's path on this node. A failed read or write is thrown as KException and ends the
 * walk, so entries handled earlier keep their new state.
 */
#include "NCAFilesHandler.h"

#include "KException.h"
#include "NCACheckFileContent.h"
#include "NCAConfig.h"
#include "NCAConfigurationExportEvent.h"
#include "NCAContext.h"
#include "NCADirectives.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCAFiles.h"
#include "NCAJoinClusterEvent.h"
#include "NCALog.h"
#include "NCASyncedFilesTaskHandler.h"
#include "NCATask.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace
{
QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw KException(QStringLiteral("Error while opening file %1. %2").arg(path, file.errorString()));
    return file.readAll();
}
} // namespace

NCAFilesHandler::NCAFilesHandler(NCAEventDispatcher* dispatcher) : KEventHandler(dispatcher)
{
    // Each connection made here is undone with the same arguments in the destructor; a handler
    // added to one list belongs in the other too, or events could reach a destroyed object.
    connectEvent(NCAEventId::ClusterJoinStarts, this, &NCAFilesHandler::onJoinClusterStarted);
    connectEvent(NCAEventId::ConfigurationExport, this, &NCAFilesHandler::onExportConfiguration);
}

NCAFilesHandler::~NCAFilesHandler()
{
    disconnectEvent(NCAEventId::ClusterJoinStarts, this, &NCAFilesHandler::onJoinClusterStarted);
    disconnectEvent(NCAEventId::ConfigurationExport, this, &NCAFilesHandler::onExportConfiguration);
}

void NCAFilesHandler::onJoinClusterStarted(NCAJoinClusterEvent& event)
{
    const KDbConnectionPtr connection(event._connection, false);
    // Directives already in the database mean the cluster was set up earlier, so its copies win
    // over the local files. Without them this node supplies the first copies.
    if (NCADirectives::isDbHasDirectives(connection))
        doCopyFilesFromDbToFS(connection, *event._config);
    else
        doCopyFilesFromFStoDb(connection, *event._config);
}

void NCAFilesHandler::doCopyFilesFromDbToFS(KDbConnectionPtr connection, const NCAConfig& config)
{
    NCATask filler(config, NCAContext());
    KLOG(NCA_LOG, KDebug::KDBG1) << "Join cluster started.";
    for (auto it = NCATask::_filesMap.constBegin(); it != NCATask::_filesMap.constEnd(); ++it) {
        const QString& path = it.value();
        KLOG(NCA_LOG, KDebug::KDBG1) << "Syncing file" << path << "to the filesystem from the database";
        NCAFiles stored(it.key());
        stored.load(connection);
        // A cluster without a copy of this file keeps the node's own: emptying
        // a privacy list would let the monitor record what it should mask.
        if (stored._lines.isEmpty()) {
            KLOG(NCA_LOG, KDebug::KWARNING) << "The cluster holds no copy of" << it.key() << "; keeping" << path;
            continue;
        }
        // Written aside and renamed into place: readers of the file (the
        // monitor, the tracer) see the old content or the new, never a part.
        const QString failure =
            NCASyncedFilesTaskHandler::replaceFileContent(path, stored.getContentString().toLocal8Bit());
        if (!failure.isEmpty())
            throw KException(QStringLiteral("Error while writing file %1. %2").arg(path, failure));
    }
}

void NCAFilesHandler::doCopyFilesFromFStoDb(KDbConnectionPtr connection, const NCAConfig& config)
{
    // Nothing below uses this object by name. It is constructed before the static
    // NCATask::_filesMap is walked, an order that all three walks in this class keep.
    NCATask filler(config, NCAContext());
    for (auto it = NCATask::_filesMap.constBegin(); it != NCATask::_filesMap.constEnd(); ++it) {
        const QString& path = it.value();
        KLOG(NCA_LOG, KDebug::KDBG1) << "Copy file" << path << "to the database";
        NCAFiles copy(it.key());
        copy.setContent(NCACheckFileContent::decodeUpToNul(readFile(path)));
        copy.update(connection);
    }
}

void NCAFilesHandler::onExportConfiguration(NCAConfigurationExportEvent& event)
{
    NCATask filler(*event._config, NCAContext());
    for (auto it = NCATask::_filesMap.constBegin(); it != NCATask::_filesMap.constEnd(); ++it) {
        const QString& path = it.value();
        KLOG(NCA_LOG, KDebug::KDBG1) << "Adding file" << path << "to the export zip";
        // The entry is named by the bare file name, so /etc/a/x.json goes in as x.json. The bytes
        // are taken as they are on disk, without the decoding applied for the database copy.
        event._files.insert(QFileInfo(path).fileName(), readFile(path));
    }
}
