#ifndef NCAMESSAGE_H
#define NCAMESSAGE_H

#include "KDbConnectionPtr.h"

#include <QtCore/QHash>
#include <QtCore/QString>

/// One row of NCA_MESSAGES: a standing note, per node (-1: global), that
/// something on the node needs attention, restart or reload.
class NCAMessage
{
public:
    /// Only type 12 (a reload is enough) is tested by readers; the other
    /// values are what the writers store.
    enum MessageType
    {
        ExtensionEnabled = 0,
        ExtensionDisabled = 1,
        DirectiveChanged = 2,
        DirectiveDiffers = 3,
        ExtensionMissing = 4,
        ExtensionNotLoaded = 5,
        ExtensionNotInstalled = 6,
        DaemonOffline = 7,
        MonitorRulesChanged = 8,
        PageCacheRulesChanged = 10,
        ReloadableDirectiveChanged = 12,
        WebServerNotResponding = 15,
        SessdStandby = 24,
        SessdErrorMode = 25,
        SessdShutdownFailed = 26,
        VhostAdded = 27,
        VhostRemoved = 28,
        VhostModified = 29,
        VhostRedeployed = 30,
    };

    NCAMessage();
    virtual ~NCAMessage();

    /// Inserts the message as a new row (in the caller's transaction, if any)
    /// and takes the new row id.
    void save(KDbConnectionPtr connection);

    /// Delete the node's messages: all of them, those with a key, or those
    /// with a key in one context. Commit their own transaction unless the
    /// connection already has one open.
    static void deleteByNode(KDbConnectionPtr connection, int nodeId);
    static void deleteByNode(KDbConnectionPtr connection, int nodeId, const QString& key);
    static void deleteByNode(KDbConnectionPtr connection, int nodeId, const QString& key, int context);

    /// The node's component messages (context 2): key to type.
    static QHash<QString, MessageType> listDaemonMessagesByNode(KDbConnectionPtr connection, int nodeId);

    int _msgId;
    int _nodeId;
    int _context;
    QString _key;
    int _severity;
    QString _details;
    int _type;
    /// Kept in memory only: the ini file or synced file the message is about.
    QString _file;

private:
    static void doDelete(KDbConnectionPtr connection, int nodeId, const QString* key, const int* context);
};

#endif // NCAMESSAGE_H
