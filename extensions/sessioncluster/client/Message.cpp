#include "Message.h"

#include "KDebug.h"
#include "Session.h"
#include "SessionProtocol.h"
#include "sess_cluster_globals.h"

#include "kovo_alloc.h"

#include <mutex>
#include <new>

QHash<qint32, QString> Message::hashMsgIdToString_withEC;
QHash<qint32, QString> Message::hashMsgIdToString_noEC;
QHash<qint32, QString> Message::hashEcToString;

namespace {

struct PrivateHashesInitializer
{
    static std::mutex mutex;

    PrivateHashesInitializer()
    {
        std::lock_guard<std::mutex> lock(mutex);
        static const struct
        {
            qint32 id;
            const char* name;
        } withEC[] = {{ID_FAIL, "ID_FAIL"},
                      {ID_OK, "ID_OK"},
                      {ID_DEL_SESSION, "ID_DEL_SESSION"},
                      {ID_TAKE_SESSION, "ID_TAKE_SESSION"},
                      {ID_UNTAKE_SESSION, "ID_UNTAKE_SESSION"},
                      {ID_PUT_SESSION, "ID_PUT_SESSION"},
                      {ID_PUT_SESSION_REPLICATION, "ID_PUT_SESSION_REPLICATION"},
                      {ID_DEL_SESSION_REPLICATION, "ID_DEL_SESSION_REPLICATION"},
                      {ID_FETCH_STATS, "ID_FETCH_STATS"},
                      {ID_GRACEFUL_SHUTDOWN, "ID_GRACEFUL_SHUTDOWN"},
                      {ID_GET_LAST_ERROR, "ID_GET_LAST_ERROR"},
                      {ID_GET_LAST_ERROR_CODE, "ID_GET_LAST_ERROR_CODE"},
                      {ID_GET_DAEMON_STATUS, "ID_GET_DAEMON_STATUS"},
                      {ID_RESET_LAST_ERROR, "ID_RESET_LAST_ERROR"},
                      {ID_RELOAD_CONFIGURATION, "ID_RELOAD_CONFIGURATION"},
                      {ID_GET_DAEMON_LOAD, "ID_GET_DAEMON_LOAD"},
                      {ID_GET_KNOWN_HOSTS, "ID_GET_KNOWN_HOSTS"},
                      {ID_GET_SESSION_DATA, "ID_GET_SESSION_DATA"},
                      {ID_GET_SESSIONS_LIST, "ID_GET_SESSIONS_LIST"},
                      {ID_GET_REPLACEMENTS_LIST, "ID_GET_REPLACEMENTS_LIST"},
                      {ID_GET_VERBOSITY_LEVEL, "ID_GET_VERBOSITY_LEVEL"},
                      {ID_SET_VERBOSITY_LEVEL, "ID_SET_VERBOSITY_LEVEL"},
                      {ID_TAKE_SESSION_STRICT, "ID_TAKE_SESSION_STRICT"}},
          noEC[] = {{ID_CLIENT_DIED, "ID_CLIENT_DIED"}, {ID_CLIENT_GOING_DOWN, "ID_CLIENT_GOING_DOWN"}},
          codes[] = {{EC_NOTHING, "EC_NOTHING"},
                     {EC_UNKNOWN_ERROR, "EC_UNKNOWN_ERROR"},
                     {EC_INCOMPATIBLE_ID, "EC_INCOMPATIBLE_ID"},
                     {EC_NOT_MASTER, "EC_NOT_MASTER"},
                     {EC_NOT_BACKUP, "EC_NOT_BACKUP"},
                     {EC_NOT_FOUND, "EC_NOT_FOUND"},
                     {EC_LOCKED, "EC_LOCKED"},
                     {EC_CREATE_NEW_ID, "EC_CREATE_NEW_ID"},
                     {EC_CANT_CONNECT_TO_HOST, "EC_CANT_CONNECT_TO_HOST"},
                     {EC_WRONG_VERSION, "EC_WRONG_VERSION"},
                     {EC_STANDBY_MODE, "EC_STANDBY_MODE"}};
        for (const auto& row : withEC)
            Message::hashMsgIdToString_withEC.insert(row.id, QString::fromLatin1(row.name));
        for (const auto& row : noEC)
            Message::hashMsgIdToString_noEC.insert(row.id, QString::fromLatin1(row.name));
        for (const auto& row : codes)
            Message::hashEcToString.insert(row.id, QString::fromLatin1(row.name));
    }
};

std::mutex PrivateHashesInitializer::mutex;

// In the order in which the text form lists them.
const struct
{
    qint32 bit;
    const char* name;
} propertyNames[] = {{MP_DAEMON_TO_DAEMON, "MP_DAEMON_TO_DAEMON"},
                     {MP_INTERNAL, "MP_INTERNAL"},
                     {MP_RELAYED_TO_MASTER, "MP_RELAYED_TO_MASTER"},
                     {MP_RELAYED_TO_BACKUP, "MP_RELAYED_TO_BACKUP"},
                     {MP_BACKUP_NOTIFICATION, "MP_BACKUP_NOTIFICATION"},
                     {MP_UNDELIVERED, "MP_UNDELIVERED"},
                     {MP_TEMPORARY_FAILURE, "MP_TEMPORARY_FAILURE"},
                     {MP_MASTER_FAILED_RETRY, "MP_MASTER_FAILED_RETRY"},
                     {MP_UPDATE_ID, "MP_UPDATE_ID"},
                     {MP_UPDATE_VERSION, "MP_UPDATE_VERSION"}};

} // namespace

void Message::initPrivateHashes()
{
    static PrivateHashesInitializer initializer;
}

Message::Message(qint32 id, qint32 data, qint32 properties, Session* session, qint32 extraData, qint32 reserved)
    : _id(id), _data(data), _properties(properties), _sessionPtr(session), _extraData(extraData), _reserved(reserved)
{
}

Message::~Message() = default;

Message* Message::newMessage(qint32 id, qint32 data, qint32 properties, Session* session, qint32 extraData,
                             qint32 reserved)
{
    initPrivateHashes();
    return new (emalloc(sizeof(Message))) Message(id, data, properties, session, extraData, reserved);
}

void Message::deleteMessage(Message* message)
{
    if (!message)
        return;
    message->~Message();
    efree(message);
}

QString Message::toString() const
{
    initPrivateHashes();
    QString idText;
    QString dataText;
    if (hashMsgIdToString_withEC.contains(_id)) {
        idText = hashMsgIdToString_withEC.value(_id);
        dataText = hashEcToString.value(_data);
    } else if (hashMsgIdToString_noEC.contains(_id)) {
        idText = hashMsgIdToString_noEC.value(_id);
        dataText = QString::number(_data);
    } else {
        KLOG_EX(23, SC, KDebug::KERROR) << QStringLiteral("Unknown error code: %1").arg(_data);
        return QString();
    }
    QString text = QStringLiteral("id=") + idText + QStringLiteral(" data=") + dataText + QStringLiteral(" session={") +
                   (_sessionPtr ? _sessionPtr->toString() : QStringLiteral("null session")) +
                   QStringLiteral("} reserved=") + QString::number(quint32(_reserved), 16) +
                   QStringLiteral(" extraData=") + QString::number(_extraData) + QLatin1Char(' ');
    for (const auto& property : propertyNames) {
        if (!(_properties & property.bit))
            continue;
        text += QLatin1String(property.name);
        if (property.bit != MP_UPDATE_VERSION)
            text += QLatin1Char(' ');
    }
    return text;
}
