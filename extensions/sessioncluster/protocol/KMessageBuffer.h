#ifndef KMESSAGEBUFFER_H
#define KMESSAGEBUFFER_H

#include "KPrintable.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QPair>

/// The raw bytes of a `KMessageBuffer`, grown with realloc.
struct KInternalProvider
{
    char* _data = nullptr;
    quint32 _size = 0;
};

/// A record of named fixed-size fields laid out one after another in the
/// order they were declared, optionally preceded by a 4-byte Adler-32 digest
/// of the fields (network order). The handshake reply is one.
class KMessageBuffer : public KPrintable
{
public:
    /// `prependDigest` reserves the 4 digest bytes in front of the fields;
    /// `autoHostToNetwork` keeps multi-byte values in network order.
    KMessageBuffer(const QByteArray& type, bool prependDigest, bool autoHostToNetwork);
    ~KMessageBuffer() override;
    KMessageBuffer(const KMessageBuffer&) = delete;
    KMessageBuffer& operator=(const KMessageBuffer&) = delete;

    /// Declares a zeroed field of `size` bytes after the others. Throws
    /// KException for a name in use, after a field was set, or when the
    /// buffer cannot grow (the record is then unchanged).
    void addField(const QByteArray& name, qint32 size);
    /// Throws KException for an unknown name or a field that is not 4 bytes.
    qint32 getField32(const QByteArray& name) const;
    void setField32(const QByteArray& name, qint32 value);

    /// Writes the digest of the fields into the prepended bytes.
    void updateDigest();
    /// Whether the prepended bytes hold the digest of the fields; throws
    /// KException when the record has no prepended digest.
    bool verifyDigest() const;

    char* dataWithDigest() { return _provider._data; }
    const char* dataWithDigest() const { return _provider._data; }
    qint32 sizeWithDigest() const { return _bufStart + _bufSize; }

    QString toString() const override;

private:
    const QPair<qint32, qint32>& field32(const QByteArray& name) const;
    quint32 fieldsDigest() const;

    QByteArray _type;
    QHash<QByteArray, QPair<qint32, qint32>> _key2OffsetAndSize;
    KInternalProvider _provider;
    qint32 _bufSize = 0;
    qint32 _bufStart = 0;
    bool _setOnly = false;
    bool _autoHostToNetwork = false;
};

#endif // KMESSAGEBUFFER_H
