/*
 * Serves two events for the GUI's settings. After a cluster disconnect it loads the blueprint rows
 * for the user ini file and replaces the file's content with them. When one of the two port
 * directives has been written to disk, it saves a message, sets the node's status to restart
 * required and informs the restart manager. Neither slot keeps anything between events.
 */
#include "NCAUIHander.h"

#include "KScanDir.h"
#include "NCAConfig.h"
#include "NCADirectiveModifiedEvent.h"
#include "NCADirectives.h"
#include "NCADisconnectClusterEvent.h"
#include "NCAEventDispatcher.h"
#include "NCAEventId.h"
#include "NCALog.h"
#include "NCAMessage.h"
#include "NCANodeStatus.h"
#include "NCARestartManager.h"

NCAUIHander::NCAUIHander(NCAEventDispatcher* dispatcher) : KEventHandler(dispatcher)
{
    connectEvent(NCAEventId::ClusterDisconnectEnded, this, &NCAUIHander::onDisconnectEnd);
    connectEvent(NCAEventId::DirectiveWrittenToDisk, this, &NCAUIHander::onDirectiveSynchedOnDisk);
}

NCAUIHander::~NCAUIHander()
{
    disconnectEvent(NCAEventId::ClusterDisconnectEnded, this, &NCAUIHander::onDisconnectEnd);
    disconnectEvent(NCAEventId::DirectiveWrittenToDisk, this, &NCAUIHander::onDirectiveSynchedOnDisk);
}

void NCAUIHander::onDisconnectEnd(NCADisconnectClusterEvent& event)
{
    const QString path = event._config->getUIUserIniFile();
    KLOG(NCA_LOG, KDebug::KDBG1) << "NCAUIHander: reverting all UI INI file changes";
    KLOG(NCA_LOG, KDebug::KDBG1) << "Restoring the content of file" << path
                                 << "to match the values before joining the cluster";
    const QList<NCADirectives> rows =
        NCADirectives::loadDirectivesOfFiles(KDbConnectionPtr(event._connection, false), QStringList{path});

    KScanDir scanDir(NCA_LOG);
    scanDir.addFile(path);
    scanDir.scan();
    KScanDirDirectiveValueExList_t entries;
    // Each row becomes one entry that carries its ini section, so the file can be written back
    // with sections. The path is the same for all, since the query named that one file.
    for (const NCADirectives& row : rows) {
        KScanDirDirectiveValueEx entry;
        entry.key = row.name;
        entry.directive_data.value = row.diskValue;
        entry.directive_data.filename = path;
        entry.directive_data.section = row.iniSection;
        entries.append(entry);
    }
    scanDir.setFileContent(path, entries);
    scanDir.flushWithSections();
}

void NCAUIHander::onDirectiveSynchedOnDisk(NCADirectiveModifiedEvent& event)
{
    if (event._name != QLatin1String("kovo_gui.defaultPort") && event._name != QLatin1String("kovo_gui.securedPort"))
        return;
    KLOG(NCA_LOG, KDebug::KDBG1)
        << "UI directives: 'kovo_gui.defaultPort' or 'kovo_gui.securedPort' were modified. Marking node for restart";
    const KDbConnectionPtr connection(event._connection, false);
    // The directive name itself is the message key, so the message shows which of the two ports
    // was changed.
    doMarkForRestart(connection, event._name, event._config->_nodeId, NCAMessage::DirectiveChanged);
    // The message is stored before the status changes, so a node shown as needing a restart
    // already has the reason on record.
    NCANodeStatus::updateRestartRequired(connection, event._config->getNodeInfo(), QString());
    NCARestartManager::get()->setState(2);
    KLOG(NCA_LOG, KDebug::KDBG1) << "Node status updated to STATUS_RESTART_REQUIRED";
}

void NCAUIHander::doMarkForRestart(KDbConnectionPtr connection, const QString& key, int nodeId, int type)
{
    NCAMessage message;
    message._nodeId = nodeId;
    message._context = 2;
    message._key = key;
    message._severity = 0;
    message._details = QString();
    message._type = type;
    message.save(connection);
}
