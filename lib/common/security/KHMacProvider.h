#ifndef KHMACPROVIDER_H
#define KHMACPROVIDER_H

#include <QtCore/QByteArray>

/// A hash provider that also computes HMAC (RFC 2104) over the hash its
/// subclass supplies. The block size is the hash's input block size, which is
/// also the HMAC key-block size.
class KHMacProvider
{
public:
    virtual ~KHMacProvider();

    /// init, appendBlock(message), completedHash.
    virtual QByteArray hashMessage(const QByteArray& message);
    virtual void appendBlock(const QByteArray& data) = 0;
    /// The finished digest in the provider's text form.
    virtual QByteArray completedHash() = 0;
    /// The finished digest as raw bytes; the provider is ready for a new message afterwards.
    virtual QByteArray rowCompletedHash() = 0;
    virtual void init() = 0;

    /// HMAC of the message under the key, in the completedHash form; the
    /// provider is restarted first, so one object serves any number of messages.
    QByteArray hmacHash(const QByteArray& message, const QByteArray& key);

    int getBlockSize() const { return _blockSize; }
    void setBlockSize(int blockSize) { _blockSize = blockSize; }

protected:
    explicit KHMacProvider(int blockSize = 0);

private:
    qint32 _blockSize;
};

#endif // KHMACPROVIDER_H
