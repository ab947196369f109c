/*
 * Wraps the gzip compressor in two one-shot calls that report trouble as a warning on a shared log
 * stream and still return whatever output there is.
 */
#include "PageCacheCompression.h"

#include "KGzipCompressor.h"

namespace
{
KDebug::StreamId s_logStream = KDebug::STDERR;
const int CompressionLevel = 6;
const int BufferSize = 65500;
} // namespace

void setPageCacheLogStream(KDebug::StreamId stream)
{
    s_logStream = stream;
}

KDebug::StreamId pageCacheLogStream()
{
    return s_logStream;
}

QByteArray gzCompress(const char* data, unsigned int data_len)
{
    // A new compressor for each call, so no stream state passes from one page to the next.
    KGzipCompressor compressor(CompressionLevel, BufferSize);
    QByteArray out;
    QByteArray flushed;
    compressor.compress(data, data_len, out, &flushed);
    // The test looks at `flushed`, not at `out`, which is returned either way.
    if (flushed.isEmpty())
        KLOG(s_logStream, KDebug::KWARNING) << "Unable to compress response." << compressor.errorString();
    return out;
}

QByteArray gzDecompress(const char* data, unsigned int data_len)
{
    KGzipCompressor compressor(CompressionLevel, BufferSize);
    QByteArray out;
    compressor.decompress(data, data_len, out);
    if (out.isEmpty())
        KLOG(s_logStream, KDebug::KWARNING) << "Unable to decompress response." << compressor.errorString();
    return out;
}
