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
