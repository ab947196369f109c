#include "KGzipCompressor.h"

#include <zlib.h>

#include <vector>

namespace
{
// Window bits 15 with 16 added: the gzip wrapper, written and required.
const int GzipWindowBits = 31;
const int MemoryLevel = 8;

QString zlibText(const z_stream& stream, int code)
{
    return stream.msg ? QString::fromLatin1(stream.msg) : QString::fromLatin1(zError(code));
}
} // namespace

KGzipCompressor::KGzipCompressor(int level, int bufferSize) : _level(level), _bufferSize(bufferSize > 0 ? bufferSize : 65500)
{
}

bool KGzipCompressor::compress(const char* data, size_t length, QByteArray& out, QByteArray* beforeFinish)
{
    _error.clear();
    z_stream stream{};
    int code = deflateInit2(&stream, _level, Z_DEFLATED, GzipWindowBits, MemoryLevel, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) {
        _error = zlibText(stream, code);
        return false;
    }
    std::vector<Bytef> slice(static_cast<size_t>(_bufferSize));
    auto pump = [&](int flush) {
        do {
            stream.next_out = slice.data();
            stream.avail_out = uInt(slice.size());
            code = deflate(&stream, flush);
            if (code == Z_STREAM_ERROR)
                return false;
            out.append(reinterpret_cast<const char*>(slice.data()), int(slice.size() - stream.avail_out));
        } while (stream.avail_out == 0);
        return true;
    };
    bool ok = true;
    // zlib counts input in uInt: feed large inputs in parts.
    size_t offset = 0;
    while (ok && offset < length) {
        const size_t part = std::min<size_t>(length - offset, 1u << 30);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + offset));
        stream.avail_in = uInt(part);
        ok = pump(Z_NO_FLUSH);
        offset += part;
    }
    ok = ok && pump(Z_SYNC_FLUSH);
    if (beforeFinish)
        *beforeFinish = out;
    ok = ok && pump(Z_FINISH) && code == Z_STREAM_END;
    if (!ok)
        _error = zlibText(stream, code);
    deflateEnd(&stream);
    return ok;
}

bool KGzipCompressor::decompress(const char* data, size_t length, QByteArray& out)
{
    _error.clear();
    z_stream stream{};
    int code = inflateInit2(&stream, GzipWindowBits);
    if (code != Z_OK) {
        _error = zlibText(stream, code);
        return false;
    }
    std::vector<Bytef> slice(static_cast<size_t>(_bufferSize));
    size_t offset = 0;
    bool ok = false;
    for (;;) {
        if (stream.avail_in == 0 && offset < length) {
            const size_t part = std::min<size_t>(length - offset, 1u << 30);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + offset));
            stream.avail_in = uInt(part);
            offset += part;
        }
        stream.next_out = slice.data();
        stream.avail_out = uInt(slice.size());
        code = inflate(&stream, Z_NO_FLUSH);
        out.append(reinterpret_cast<const char*>(slice.data()), int(slice.size() - stream.avail_out));
        if (code == Z_STREAM_END) {
            ok = true;
            break;
        }
        if (code == Z_BUF_ERROR && stream.avail_in == 0 && offset >= length) {
            _error = QStringLiteral("unexpected end of stream");
            break;
        }
        if (code != Z_OK && code != Z_BUF_ERROR) {
            _error = zlibText(stream, code);
            break;
        }
    }
    inflateEnd(&stream);
    return ok;
}
