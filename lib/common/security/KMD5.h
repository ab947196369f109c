#ifndef KMD5_H
#define KMD5_H

#include <QtCore/QByteArray>

/// The 16 raw MD5 digest bytes of data in out.
void digest(const QByteArray& data, QByteArray& out);

/// MD5 digests in the upper-case hexadecimal form used for cache and
/// aggregation keys. One object serves one digest: construct, appendBlock any
/// number of times, completedHash once.
class KMD5
{
public:
    enum { DigestSize = 16, HashSize = 32 };

    KMD5();
    ~KMD5();

    void appendBlock(const QByteArray& data);
    /// Finishes the digest; the object gives nothing meaningful afterwards.
    QByteArray completedHash();

    /// The 32-character upper-case hexadecimal digest of data.
    static QByteArray hash(const QByteArray& data);

private:
    KMD5(const KMD5&) = delete;
    KMD5& operator=(const KMD5&) = delete;

    struct Private;
    Private* _d;
};

#endif // KMD5_H
