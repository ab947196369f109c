#ifndef PAGECACHECOMPRESSION_H
#define PAGECACHECOMPRESSION_H

#include "KDebug.h"

#include <QtCore/QByteArray>

/// The gzip stream of the page's compressed copy (level 6, one member).
/// Logs "Unable to compress response." at WARNING when nothing came out.
QByteArray gzCompress(const char* data, unsigned int data_len);
/// The bytes a gzip stream holds; empty, with "Unable to decompress response."
/// at WARNING, when nothing could be read (a zlib or raw stream included).
QByteArray gzDecompress(const char* data, unsigned int data_len);

/// The page cache's log stream, on which the two functions warn (standard
/// error until the extension sets its own).
void setPageCacheLogStream(KDebug::StreamId stream);
KDebug::StreamId pageCacheLogStream();

#endif // PAGECACHECOMPRESSION_H
