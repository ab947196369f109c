#ifndef KMESSAGEBASE_H
#define KMESSAGEBASE_H

#include <QtCore/QByteArray>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>

class QDataStream;

/// A message of a batch frame to the statistics daemon: it writes itself into
/// and reads itself from a data stream, and a receiver can sum, copy, key and
/// print it.
class KMessageBase
{
public:
    typedef qint32 Type_t;

    explicit KMessageBase(Type_t messageType);

    virtual void fromByteArray(QDataStream& stream) = 0;
    virtual void toByteArray(QDataStream& stream) = 0;
    virtual ~KMessageBase();
    virtual void sum(const QSharedPointer<KMessageBase>& other) = 0;
    virtual QString getTypeIndentifier() const = 0;
    virtual void copy(const QSharedPointer<KMessageBase>& other) = 0;
    virtual QString toString() const = 0;

    /// The body: what toByteArray writes into a fresh stream.
    QByteArray serialize();
    void unserialize(const QByteArray& body);

    Type_t getMessageType() const { return _messageType; }
    void setMessageType(Type_t messageType) { _messageType = messageType; }

    /// The data-stream settings of every frame body and message body.
    static void prepareStream(QDataStream& stream);

private:
    Type_t _messageType;
};

typedef QSharedPointer<KMessageBase> KMessagePtr;
typedef QList<KMessagePtr> KMessageList;

#endif // KMESSAGEBASE_H
