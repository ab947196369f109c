#ifndef KMESSAGEBASE_H
#define KMESSAGEBASE_H

#include <QtCore/QByteArray>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QVector>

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
    /// Appends the message as a frame carries it: its type (32 bits,
    /// big-endian), its body's length (32 bits; all ones for a null body),
    /// then the body. A message sent in numbers may write them itself, byte
    /// for byte as serialize() would.
    virtual void appendToFrame(QByteArray& frame);
    /// For a message that knows the length of its framed form beforehand:
    /// that length, and writeFrame writes exactly those bytes (what
    /// appendToFrame appends) at `out` and returns their count. -1 (the
    /// default): not known, the frame is built with appendToFrame.
    virtual int frameSize() const { return -1; }
    virtual int writeFrame(char* out) const
    {
        Q_UNUSED(out);
        return 0;
    }

    Type_t getMessageType() const { return _messageType; }
    void setMessageType(Type_t messageType) { _messageType = messageType; }

    /// The data-stream settings of every frame body and message body.
    static void prepareStream(QDataStream& stream);

    /// Big-endian appends in the data stream's encoding, for appendFramedBody.
    static void appendInt32(QByteArray& out, qint32 value);
    static void appendInt64(QByteArray& out, qint64 value);
    /// A byte array: its length (all ones when null), then its bytes.
    static void appendBytes(QByteArray& out, const QByteArray& bytes);

private:
    Type_t _messageType;
};

typedef QSharedPointer<KMessageBase> KMessagePtr;
// A vector: a list would allocate a node for every message of a batch.
typedef QVector<KMessagePtr> KMessageList;

#endif // KMESSAGEBASE_H
