#include "ReqbarStreamWrappers.h"

#include "KDebug.h"
#include "StatisticsGlobals.h"
#include "StreamTimer.h"
#include "kovo_execute.h"
#include "kovo_hash.h"
#include "kovo_sapi.h"

#include <QtCore/QHash>
#include <QtCore/QMap>

#include <cstdlib>
#include <cstring>

namespace {

struct ReqbarWrappedOps {
    php_stream_ops* newLocation; // the engine's own functions, saved
    php_stream_ops* origLocation; // the engine's table, patched
};

/// The replacement record of one URL wrapper; the wrapper points at it.
struct stats_stream_wrapper_ops {
    php_stream_wrapper_ops real_wrapper_ops;
    const php_stream_wrapper_ops* orig_wops;
};

QMap<QByteArray, ReqbarWrappedOps> _wrappedGlobalStreamOps;
// The same tables by address: a patched table always finds its originals.
QHash<const php_stream_ops*, php_stream_ops*> _wrappedByTable;
QHash<QByteArray, php_stream_transport_factory> streamFactories;
bool streamsWrapped = false;

size_t stats_stream_read(php_stream* stream, char* buf, size_t count);
size_t stats_stream_write(php_stream* stream, const char* buf, size_t count);
int stats_stream_set_option(php_stream* stream, int option, int value, void* ptrparam);

QByteArray labelOf(const php_stream_ops* ops)
{
    return ops && ops->label ? QByteArray(ops->label) : QByteArray();
}

const php_stream_ops* getGlobalWrappedOps(const php_stream* stream)
{
    if (!stream || !stream->ops)
        return nullptr;
    if (const php_stream_ops* saved = _wrappedByTable.value(stream->ops, nullptr))
        return saved;
    auto it = _wrappedGlobalStreamOps.constFind(labelOf(stream->ops));
    return it == _wrappedGlobalStreamOps.constEnd() ? nullptr : it->newLocation;
}

/// The saved table of the stream, or null after reporting that its
/// originals are lost (the caller then fails the call instead of faking success).
const php_stream_ops* originalsOrReport(const php_stream* stream)
{
    const php_stream_ops* saved = getGlobalWrappedOps(stream);
    if (!saved)
        KLOG(STATS_LOG, KDebug::KERROR) << "Cannot find orig ops for stream"
                                        << labelOf(stream ? stream->ops : nullptr);
    return saved;
}

size_t stats_stream_write(php_stream* stream, const char* buf, size_t count)
{
    StreamTimer t(&stream);
    const php_stream_ops* ops = originalsOrReport(stream);
    return ops && ops->write ? ops->write(stream, buf, count) : 0;
}

size_t stats_stream_read(php_stream* stream, char* buf, size_t count)
{
    StreamTimer t(&stream);
    const php_stream_ops* ops = originalsOrReport(stream);
    return ops && ops->read ? ops->read(stream, buf, count) : 0;
}

int stats_stream_close(php_stream* stream, int closeHandle)
{
    StreamTimer t(&stream);
    const php_stream_ops* ops = originalsOrReport(stream);
    return ops && ops->close ? ops->close(stream, closeHandle) : -1;
}

int stats_stream_flush(php_stream* stream)
{
    StreamTimer t(&stream);
    const php_stream_ops* ops = originalsOrReport(stream);
    return ops && ops->flush ? ops->flush(stream) : -1;
}

int stats_stream_seek(php_stream* stream, kovo_off_t offset, int whence, kovo_off_t* newOffset)
{
    StreamTimer t(&stream);
    const php_stream_ops* ops = originalsOrReport(stream);
    return ops && ops->seek ? ops->seek(stream, offset, whence, newOffset) : -1;
}

int stats_stream_cast(php_stream* stream, int castAs, void** ret)
{
    StreamTimer t(&stream);
    const php_stream_ops* ops = originalsOrReport(stream);
    return ops && ops->cast ? ops->cast(stream, castAs, ret) : -1;
}

int stats_stream_stat(php_stream* stream, php_stream_statbuf* ssb)
{
    StreamTimer t(&stream);
    const php_stream_ops* ops = originalsOrReport(stream);
    return ops && ops->stat ? ops->stat(stream, ssb) : -1;
}

int stats_stream_set_option(php_stream* stream, int option, int value, void* ptrparam)
{
    StreamTimer t(&stream);
    const php_stream_ops* ops = originalsOrReport(stream);
    return ops && ops->set_option ? ops->set_option(stream, option, value, ptrparam) : -1;
}

void wrapStreamOps(php_stream* stream)
{
    php_stream_ops* ops = const_cast<php_stream_ops*>(stream->ops);
    const QByteArray label = labelOf(ops);
    if (!ops->read) {
        KLOG(STATS_LOG, KDebug::KDBG2) << "Will not wrap stream" << label << "since it does not have a read op";
        return;
    }
    if (ops->read == stats_stream_read || ops->set_option == stats_stream_set_option
        || ops->write == stats_stream_write)
        return;
    if (_wrappedGlobalStreamOps.contains(label)) {
        KLOG(STATS_LOG, KDebug::KDBG1) << "Already wrapped a stream labeled" << label << ". Will not wrap again";
        return;
    }
    php_stream_ops* saved = static_cast<php_stream_ops*>(malloc(sizeof(php_stream_ops)));
    if (!saved)
        return; // without a copy of the originals the table is never patched
    memcpy(saved, ops, sizeof(php_stream_ops));
    // The originals are reachable before the first slot changes.
    _wrappedGlobalStreamOps.insert(label, ReqbarWrappedOps{saved, ops});
    _wrappedByTable.insert(ops, saved);
    if (ops->read)
        ops->read = stats_stream_read;
    if (ops->write)
        ops->write = stats_stream_write;
    if (ops->flush)
        ops->flush = stats_stream_flush;
    if (ops->close)
        ops->close = stats_stream_close;
    if (ops->stat)
        ops->stat = stats_stream_stat;
    if (ops->seek)
        ops->seek = stats_stream_seek;
    if (ops->cast)
        ops->cast = stats_stream_cast;
    if (ops->set_option)
        ops->set_option = stats_stream_set_option;
    KLOG(STATS_LOG, KDebug::KDBG2) << "Wrapped stream ops of" << label;
}

php_stream* stats_stream_opener(php_stream_wrapper* wrapper, const char* filename, const char* mode, int options,
                                kovo_string** openedPath, void* context)
{
    const stats_stream_wrapper_ops* record = reinterpret_cast<const stats_stream_wrapper_ops*>(wrapper->wops);
    php_stream* stream = nullptr;
    {
        StreamTimer t(&stream, wrapper);
        stream = record->orig_wops->stream_opener(wrapper, filename, mode, options, openedPath, context);
    }
    if (!stream)
        return nullptr;
    kovo_execute_data* current = EG(current_execute_data);
    if (current && current->func && !(options & STREAM_OPEN_FOR_INCLUDE))
        wrapStreamOps(stream);
    return stream;
}

php_stream* stats_socket_factory(const char* proto, size_t protolen, const char* resourcename, size_t reslen,
                                 const char* persistentId, int options, int flags, struct timeval* timeout,
                                 void* context)
{
    const php_stream_transport_factory factory = streamFactories.value(QByteArray(proto, int(protolen)), nullptr);
    if (!factory)
        return nullptr;
    php_stream* stream = nullptr;
    {
        StreamTimer t(&stream);
        stream = factory(proto, protolen, resourcename, reslen, persistentId, options, flags, timeout, context);
    }
    if (stream)
        wrapStreamOps(stream);
    return stream;
}

void stats_wrap_stream_wrapper(php_stream_wrapper* wrapper)
{
    if (!wrapper || !wrapper->wops || wrapper->wops->stream_opener == stats_stream_opener)
        return;
    // A wrapper that opens nothing stays as it is: there is no opener to time.
    if (!wrapper->wops->stream_opener)
        return;
    stats_stream_wrapper_ops* record = static_cast<stats_stream_wrapper_ops*>(malloc(sizeof(stats_stream_wrapper_ops)));
    if (!record)
        return;
    record->real_wrapper_ops = *wrapper->wops;
    record->real_wrapper_ops.stream_opener = stats_stream_opener;
    record->orig_wops = wrapper->wops;
    wrapper->wops = &record->real_wrapper_ops;
}

void wrap_stream_factories()
{
    kovo_hash_table* transports = php_stream_xport_get_hash();
    if (!transports)
        return;
    kovo_string* key;
    kval* entry;
    KOVO_HASH_FOREACH_STR_KEY_VAL(transports, key, entry) {
        if (!key)
            continue;
        const php_stream_transport_factory current = reinterpret_cast<php_stream_transport_factory>(KV_PTR(entry));
        if (current == stats_socket_factory)
            continue;
        streamFactories.insert(QByteArray(KSTR_VAL(key), int(KSTR_LEN(key))), current);
        KV_PTR(entry) = reinterpret_cast<void*>(stats_socket_factory);
    }
    KOVO_HASH_FOREACH_END();
}

} // namespace

void ReqbarStreamWrappers::init()
{
    if (!streamsWrapped) {
        streamsWrapped = true;
        KLOG(STATS_LOG, KDebug::KDBG2) << "Wrapping PHP streams";
    }
    // Every entry is checked again: one that is already ours is left alone, so
    // a table the host reset between requests is wrapped anew.
    if (kovo_hash_table* wrappers = php_stream_get_url_stream_wrappers_hash_global()) {
        kval* entry;
        KOVO_HASH_FOREACH_VAL(wrappers, entry) {
            stats_wrap_stream_wrapper(static_cast<php_stream_wrapper*>(KV_PTR(entry)));
        }
        KOVO_HASH_FOREACH_END();
    }
    wrap_stream_factories();
}

void ReqbarStreamWrappers::unwrapStreamOps()
{
    for (auto it = _wrappedGlobalStreamOps.begin(); it != _wrappedGlobalStreamOps.end(); ++it) {
        KLOG(STATS_LOG, KDebug::KDBG3) << "Reverting wrapping of" << it.key();
        memcpy(it->origLocation, it->newLocation, sizeof(php_stream_ops));
        free(it->newLocation);
    }
    _wrappedGlobalStreamOps.clear();
    _wrappedByTable.clear();
    StreamTimer::resetTimer();
}

int ReqbarStreamWrappers::wrappedTables()
{
    return _wrappedGlobalStreamOps.size();
}
