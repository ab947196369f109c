#ifndef KGZIPCOMPRESSOR_H
#define KGZIPCOMPRESSOR_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstddef>

/// A gzip (RFC 1952) stream filter over zlib: one member, no file name, no
/// comment, modification time 0; reading accepts the gzip wrapper only.
class KGzipCompressor
{
public:
    /// `level` 0-9; `bufferSize` is the size of the output slices.
    explicit KGzipCompressor(int level = 6, int bufferSize = 65500);

    /// Deflates `data` with a sync flush and then finishes the member.
    /// `beforeFinish` receives what the sync flush produced. False, with
    /// errorString(), when zlib failed; `out` keeps what was made.
    bool compress(const char* data, size_t length, QByteArray& out, QByteArray* beforeFinish = nullptr);
    /// Inflates one gzip member; false, with errorString(), on a stream that
    /// is not gzip or is damaged; `out` keeps what was read before.
    bool decompress(const char* data, size_t length, QByteArray& out);

    QString errorString() const { return _error; }

private:
    int _level;
    int _bufferSize;
    QString _error;
};

#endif // KGZIPCOMPRESSOR_H
