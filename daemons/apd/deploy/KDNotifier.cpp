/*
 * Writes one message-centre entry per call through a writer built for that call, choosing the
 * database by the connection passed in.
 */
#include "KDNotifier.h"

#include "KDCommon.h"
#include "KDConfig.h"
#include "KDbConnection.h"
#include "KException.h"
#include "KMessageCenterWriter.h"
#include "KNotificationEntry.h"

// The settings are copied, so a notifier can be captured in a callback without holding on to the
// configuration object.
KDNotifier::KDNotifier(const KDConfig& config, bool cliMode)
    : _installDir(config.getInstallDir()), _dataDir(config.getDataDir()), _nodeId(config.getNodeId()),
      _cliMode(cliMode)
{
}

void KDNotifier::notify(KDbConnectionPtr connection, int type, int severity) const
{
    if (_cliMode) {
        kDebug2(KD_LOG) << "CLI mode: Not notifying nca.db";
        return;
    }
    kDebug1(KD_LOG) << "Adding NCA notification message of type:" << type << "and severity of" << severity;
    // Building the writer and the entry is inside the try too, so a KException from either is
    // logged, not passed on.
    try {
        KMessageCenterWriter writer(KD_LOG, _installDir, _dataDir);
        KNotificationEntry entry(_nodeId, KD_LOG);
        entry.setType(type);
        entry.setSeverity(severity);
        if (connection && !connection->isSQlite())
            writer.update(entry, connection);
        else
            writer.update(entry);
    } catch (const KException& e) {
        kDebugWarning(KD_LOG) << "Error while adding NCA notification message." << e.what();
    }
}
