#ifndef KNOTIFICATIONENTRY_H
#define KNOTIFICATIONENTRY_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

class QSqlRecord;

/// One row of the message centre, NCA_NOTIFICATIONS, which the GUI shows. The
/// table keeps one row per type: reporting a type again only counts a repeat.
/// Every reader takes the columns by position, in the order of the fields.
class KNotificationEntry
{
public:
    /// The entry types; the numbers are stored and keyed on, so they never change.
    enum NotificationEntryType
    {
        TYPE_RESTART_REQUIRED = 1,
        TYPE_PHP_DIRECTIVE_ERROR = 3,
        TYPE_PHP_EXTENSION_NOT_LOADED = 4,
        TYPE_PHP_EXTENSION_NOT_INSTALLED = 5,
        TYPE_KOVO_DIRECTIVE_ERROR = 6,
        TYPE_KOVO_EXTENSION_NOT_LOADED = 7,
        TYPE_KOVO_EXTENSION_NOT_INSTALLED = 8,
        TYPE_DEPLOYMENT_FAILURE = 9,
        TYPE_DEPLOYMENT_UPDATE_FAILURE = 10,
        TYPE_DEPLOYMENT_REDEPLOY_FAILURE = 11,
        TYPE_DEPLOYMENT_HEALTH_CHECK_FAILURE = 12,
        TYPE_DEPLOYMENT_REMOVE_FAILURE = 13,
        TYPE_DEPLOYMENT_ROLLBACK_FAILURE = 14,
        TYPE_DEPLOYMENT_DEFINE_APP_FAILURE = 15,
        TYPE_SERVER_ADD_ERROR = 16,
        TYPE_SERVER_REMOVE_ERROR = 17,
        TYPE_SERVER_ENABLE_ERROR = 18,
        TYPE_SERVER_DISABLE_ERROR = 19,
        TYPE_SERVER_FORCE_REMOVE_ERROR = 20,
        TYPE_JOB_QUEUE_HIGH_CONCURRENCY = 21,
        TYPE_SESSION_HANDLER_NOT_CLUSTER = 23,
        TYPE_WEB_SERVER_NOT_RESPONDING = 28,
        TYPE_DATABASE_CONNECTION_RESTORED = 32,
        TYPE_SESSD_STANDBY_MODE = 33,
        TYPE_SESSD_ERROR_MODE = 35,
        TYPE_SESSD_SHUTDOWN_ERROR = 37,
        TYPE_LIBRARY_SET_DEFAULT_FAILURE = 39,
        TYPE_LIBRARY_DEPLOY_FAILURE = 40,
        TYPE_LIBRARY_REMOVE_FAILURE = 41,
        TYPE_VHOST_MISSING = 42,
        TYPE_VHOST_MODIFIED = 43,
        TYPE_WEB_SERVER_CONFIGTEST_FAILED = 44,
        TYPE_SESSD_GRACEFUL_SHUTDOWN_FAILED = 45,
        TYPE_APD_OFFLINE = 50,
        TYPE_EVENTD_OFFLINE = 51,
        TYPE_SESSD_OFFLINE = 52,
        TYPE_TASKD_OFFLINE = 53,
        TYPE_JB_OFFLINE = 54,
        TYPE_ROUTE_CAN_BE_DISABLED = 55,
        TYPE_ROUTE_CAN_BE_ENABLED = 56,
        TYPE_CALLTRACE_WRITE_ERROR = 57,
        TYPE_STATSD_OFFLINE = 58
    };

    KNotificationEntry(int nodeId, KDebug::StreamId stream);
    /// Columns 0 to 8 of a NCA_NOTIFICATIONS row.
    explicit KNotificationEntry(const QSqlRecord& record);
    virtual ~KNotificationEntry();

    KNotificationEntry(const KNotificationEntry&) = default;
    KNotificationEntry& operator=(const KNotificationEntry&) = default;

    /// The row of a type, whatever its node; id -1 when there is none.
    static KNotificationEntry loadByType(KDbConnectionPtr connection, int type);

    /// Inserts the entry, or counts a repeat on the type's existing row. False
    /// when a row was inserted. Joins the caller's transaction; throws KException.
    bool update(KDbConnectionPtr connection) const;
    /// The same over a private connection to "<dataDir>/db/nca.db".
    bool update(const QString& installDir, const QString& dataDir) const;

    /// Deletes the type's rows of the node and of every node (-1).
    void deleteByType(KDbConnectionPtr connection, int type, int nodeId);
    /// Deletes the type's rows of all nodes.
    void deleteByTypeOnly(KDbConnectionPtr connection, int type);
    /// Deletes every row of a node.
    static void deleteAllByNodeId(KDbConnectionPtr connection, int nodeId, KDebug::StreamId stream);

    /// Marks the entry's row as handled (its GUI action was triggered).
    void updateHandled(KDbConnectionPtr connection, KDebug::StreamId stream);

    /// The daemon-offline type of a daemon name (case-sensitive); -1 when unknown.
    static int daemonNameToType(const QString& daemonName);

    /// Appends one entry per row of a SELECT over NCA_NOTIFICATIONS.
    static void getNotifications(KDbConnectionPtr connection, const QString& statement,
                                 QList<KNotificationEntry>& entries, KDebug::StreamId stream);
    /// Appends the rows not yet handled whose type is listed (all types when
    /// the list is empty).
    static void getUnhandledNotificationList(KDbConnectionPtr connection, const QList<NotificationEntryType>& types,
                                             QList<KNotificationEntry>& entries, KDebug::StreamId stream);

    int getId() const { return _id; }
    int getType() const { return _type; }
    void setType(int type) { _type = type; }
    int getSeverity() const { return _severity; }
    void setSeverity(int severity) { _severity = severity; }
    qint64 getCreationTime() const { return _creationTime; }
    int getRepeats() const { return _repeats; }
    qint64 getShowAt() const { return _showAt; }
    int getNotified() const { return _notified; }
    void setNotified(int notified) { _notified = notified; }
    const QByteArray& getExtraData() const { return _extraData; }
    void setExtraData(const QByteArray& extraData) { _extraData = extraData; }
    int getNodeId() const { return _nodeId; }

private:
    /// Runs one delete in a transaction of its own, with up to 10 attempts.
    static void doDelete(KDbConnectionPtr connection, const QString& statement, int type, const int* nodeId,
                         KDebug::StreamId stream);

    int _id;
    int _type;
    int _severity;
    qint64 _creationTime;
    int _repeats;
    qint64 _showAt;
    int _notified;
    QByteArray _extraData;
    KDebug::StreamId _stream;
    int _nodeId;
};

#endif // KNOTIFICATIONENTRY_H
