// Stand-ins of the engine's header and output functions beyond header():
// header_remove, http_response_code, headers_sent and flush. They reach the
// SAPI through its header operations and flush, as the engine's own do.

#include "KovoStandins.h"

void kif_header_remove(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
{
    char *name = nullptr;
    size_t len = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|s", &name, &len) == KOVO_FAILURE) {
        return;
    }
    sapi_header_line line = {name, len, 0};
    sapi_header_op(name ? SAPI_HEADER_DELETE : SAPI_HEADER_DELETE_ALL, &line);
}

void kif_http_response_code(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
{
    kovo_long code = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|l", &code) == KOVO_FAILURE) {
        return;
    }
    kovo_long old = SG(sapi_headers).http_response_code;
    if (code && sapi_header_op(SAPI_HEADER_SET_STATUS, reinterpret_cast<void *>(intptr_t(code))) == KOVO_FAILURE) {
        RETURN_FALSE;
    }
    if (old) {
        RETURN_LONG(old);
    }
    RETURN_TRUE;
}

void kif_headers_sent(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
{
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "") == KOVO_FAILURE) {
        return;
    }
    RETURN_BOOL(SG(headers_sent));
}

void kif_flush(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
{
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "") == KOVO_FAILURE) {
        return;
    }
    sapi_flush();
}

// ob_start([callable[, chunk_size[, flags]]]) and the buffer functions, over
// the engine's output buffers.
void kif_ob_start(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
{
    kval *handler = nullptr;
    kovo_long chunk = 0, flags = PHP_OUTPUT_HANDLER_STDFLAGS;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|zll", &handler, &chunk, &flags) == KOVO_FAILURE) {
        return;
    }
    RETURN_BOOL(php_output_start_user(handler, size_t(chunk < 0 ? 0 : chunk), int(flags)) == KOVO_SUCCESS);
}

namespace {
bool noBuffer(const char *function)
{
    if (php_output_get_level() > 0) {
        return false;
    }
    kovo_error(E_NOTICE, "%s(): failed to delete buffer. No buffer to delete", function);
    return true;
}
} // namespace

void kif_ob_get_clean(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
{
    if (php_output_get_contents(return_value) == KOVO_FAILURE) {
        return;
    }
    php_output_discard();
}

void kif_ob_get_contents(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
{
    php_output_get_contents(return_value);
}

void kif_ob_get_length(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
{
    php_output_get_length(return_value);
}

void kif_ob_get_level(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
{
    RETURN_LONG(php_output_get_level());
}

void kif_ob_end_clean(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
{
    if (noBuffer("ob_end_clean")) {
        RETURN_FALSE;
    }
    RETURN_BOOL(php_output_discard() == KOVO_SUCCESS);
}

void kif_ob_end_flush(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
{
    if (noBuffer("ob_end_flush")) {
        RETURN_FALSE;
    }
    RETURN_BOOL(php_output_end() == KOVO_SUCCESS);
}

void kif_ob_flush(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
{
    if (php_output_get_level() == 0) {
        kovo_error(E_NOTICE, "ob_flush(): failed to flush buffer. No buffer to flush");
        RETURN_FALSE;
    }
    RETURN_BOOL(php_output_flush() == KOVO_SUCCESS);
}

void kif_ob_list_handlers(KOVO_INTERNAL_FUNCTION_PARAMETERS_UNUSED)
{
    php_output_get_handler_names(return_value);
}
