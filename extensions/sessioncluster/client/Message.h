#ifndef MESSAGE_H
#define MESSAGE_H

#include "KPrintable.h"

#include <QtCore/QHash>

class Session;

/// One request or reply of the session-daemon protocol. Lives in request
/// memory (`newMessage` / `deleteMessage`); the session it carries is not
/// its own: whoever made the session frees it.
class Message : public KPrintable
{
public:
    static Message* newMessage(qint32 id, qint32 data, qint32 properties, Session* session, qint32 extraData,
                               qint32 reserved = 0);
    static void deleteMessage(Message* message);

    qint32 getId() const { return _id; }
    qint32 getData() const { return _data; }
    qint32 getProperties() const { return _properties; }
    Session* getSession() const { return _sessionPtr; }
    qint32 getExtraData() const { return _extraData; }
    qint32 getReserved() const { return _reserved; }
    bool is(qint32 id) const { return _id == id; }

    /// "id=... data=... session={...} reserved=... extraData=... flags"; empty
    /// (and an error logged) for an id of neither name table.
    QString toString() const override;

    /// Fills the three name tables, once per process.
    static void initPrivateHashes();
    /// Ids whose data word is an error code, ids whose data word is a number,
    /// and the error codes.
    static QHash<qint32, QString> hashMsgIdToString_withEC;
    static QHash<qint32, QString> hashMsgIdToString_noEC;
    static QHash<qint32, QString> hashEcToString;

private:
    Message(qint32 id, qint32 data, qint32 properties, Session* session, qint32 extraData, qint32 reserved);
    ~Message() override;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    qint32 _id;
    qint32 _data;
    qint32 _properties;
    Session* _sessionPtr;
    qint32 _extraData;
    qint32 _reserved;
};

#endif // MESSAGE_H
