/*
 * Puts tracing hooks into the server interface's function table and passes the calls on to the
 * functions that were there before. monitor_override_sapi() keeps a copy of the table in old_sapi,
 * and the hooks forward through that copy. When the request has a trace buffer and the matching
 * trace option is set, a hook first appends a record through the store and then forwards, so
 * output and headers go out the same when tracing is off or the buffer is full.
 * monitor_restore_sapi() takes the hooks out again.
 */
#include "kct_sapi.h"

#include "kct_globals.h"
#include "kct_store.h"

#include <string.h>

using namespace KCTDump;

namespace {

sapi_module_struct old_sapi;
bool overridden = false;

inline bool traced(uint32_t option)
{
    return KMOG(reporting_buffer) && (KMOG(trace_options) & option);
}

inline void timestamp()
{
    if (KMOG(trace_options) & KCT_TRACE_TIME) {
        kovo_monitor_store_timestamp();
    }
}

} // namespace

void monitor_override_sapi(void)
{
    // Must not run twice without a restore between: the second copy would hold the hooks
    // themselves, and they would then call themselves without end.
    old_sapi = sapi_module;
    overridden = true;
    if (sapi_module.ub_write) {
        sapi_module.ub_write = kovo_monitor_sapi_write;
    }
    if (sapi_module.flush) {
        sapi_module.flush = kovo_monitor_sapi_flush;
    }
    // These two are set even when the server has no such function, and their hooks then give the
    // engine's default answer. The other three are set only over a filled slot, because their
    // hooks call old_sapi without a check.
    sapi_module.header_handler = kovo_monitor_sapi_header_handler;
    sapi_module.send_headers = kovo_monitor_sapi_send_headers;
    if (sapi_module.send_header) {
        sapi_module.send_header = kovo_monitor_sapi_send_header;
    }
}

void monitor_restore_sapi(void)
{
    if (!overridden) {
        return;
    }
    // Only the slots still ours: a later extension may have hooked over them.
    if (sapi_module.ub_write == kovo_monitor_sapi_write) {
        sapi_module.ub_write = old_sapi.ub_write;
    }
    if (sapi_module.flush == kovo_monitor_sapi_flush) {
        sapi_module.flush = old_sapi.flush;
    }
    if (sapi_module.header_handler == kovo_monitor_sapi_header_handler) {
        sapi_module.header_handler = old_sapi.header_handler;
    }
    if (sapi_module.send_headers == kovo_monitor_sapi_send_headers) {
        sapi_module.send_headers = old_sapi.send_headers;
    }
    if (sapi_module.send_header == kovo_monitor_sapi_send_header) {
        sapi_module.send_header = old_sapi.send_header;
    }
    overridden = false;
}

size_t kovo_monitor_sapi_write(const char *str, size_t length)
{
    if (!traced(KCT_TRACE_WRITE)) {
        return old_sapi.ub_write(str, length);
    }
    kovo_monitor_checkpoint_hdr *start = kovo_monitor_store_record_start(TIME_SAPI_WRITE_START);
    if (start) {
        timestamp();
        kovo_execute_data *frame = EG(current_execute_data);
        // op_array and opline are meaningful only for user code, so output written while another
        // kind of function runs gets no line section.
        if ((KMOG(trace_options) & KCT_TRACE_SOURCE_LINES) && frame && frame->func
            && KOVO_USER_CODE(frame->func->type) && frame->opline && frame->func->op_array.filename) {
            kovo_monitor_store_lineno(frame->func->op_array.filename->val, int32_t(frame->opline->lineno));
        }
        // The full length precedes bytes that may be cut: 250 bytes under a max_data_size of 100
        // store the number 250, then 93 bytes and the 7-byte marker.
        kovo_monitor_store_int32(int32_t(length));
        kovo_monitor_store_cut_bytes(str, length);
        kovo_monitor_store_record_end();
        // An overflow has rewound the buffer over this record, so its address must not go into an
        // end record.
        if (KMOG(buffer_full)) {
            start = nullptr;
        }
    }
    const size_t written = old_sapi.ub_write(str, length);
    if (start && kovo_monitor_store_record_start(TIME_SAPI_WRITE_END)) {
        timestamp();
        // The start record's address pairs the two, as other records may lie between them.
        kovo_monitor_store_pointer(start);
        kovo_monitor_store_record_end();
    }
    return written;
}

void kovo_monitor_sapi_flush(void *server_context)
{
    if (!server_context) {
        return;
    }
    if (traced(KCT_TRACE_WRITE) && kovo_monitor_store_record_start(TIME_SAPI_FLUSH)) {
        timestamp();
        kovo_monitor_store_record_end();
    }
    old_sapi.flush(server_context);
}

int kovo_monitor_sapi_header_handler(sapi_header_struct *header, sapi_header_op_enum op, sapi_headers_struct *headers)
{
    if (traced(KCT_TRACE_HEADERS) && kovo_monitor_store_record_start(TIME_SAPI_HEADER)) {
        timestamp();
        const uint8_t operation = uint8_t(op);
        kovo_monitor_store_add(&operation, 1);
        // A delete-all carries no header text; its record ends after the operation byte.
        if (op != SAPI_HEADER_DELETE_ALL && header) {
            kovo_monitor_store_cut_bytes(header->header, header->header_len);
        }
        kovo_monitor_store_record_end();
    }
    return old_sapi.header_handler ? old_sapi.header_handler(header, op, headers) : SAPI_HEADER_ADD;
}

int kovo_monitor_sapi_send_headers(sapi_headers_struct *headers)
{
    if (!old_sapi.send_headers) {
        return SAPI_HEADER_DO_SEND;
    }
    if (traced(KCT_TRACE_HEADERS) && kovo_monitor_store_record_start(TIME_SAPI_SEND_HEADERS)) {
        timestamp();
        if (headers && headers->http_status_line) {
            // The terminating NUL is stored too, as no length field precedes the text.
            kovo_monitor_store_add(headers->http_status_line, strlen(headers->http_status_line) + 1);
        }
        kovo_monitor_store_record_end();
    }
    return old_sapi.send_headers(headers);
}

void kovo_monitor_sapi_send_header(sapi_header_struct *header, void *server_context)
{
    old_sapi.send_header(header, server_context);
}
