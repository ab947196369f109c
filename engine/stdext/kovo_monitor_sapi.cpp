// The monitor's SAPI helpers.

#include "kovo_monitor_sapi.h"

#include "kovo_runtime.h"

#include <stdio.h>
#include <string.h>

namespace {

// Swaps the server interface's output writer, reads its variables and works out the running
// script's path. The path comes from the first source that has one: the request's translated path,
// then two entries of _SERVER, then the document root joined with the request URI. Paths found go
// through kovo_get_full_name into a buffer that the caller frees.
const size_t SCRIPT_PATH_SIZE = 4097;

char *fullPathBuffer(const char *path)
{
    char *buffer = static_cast<char *>(emalloc(SCRIPT_PATH_SIZE));
    buffer[0] = '\0';
    if (*path) {
        kovo_get_full_name(path, buffer);
    }
    return buffer;
}

kval *serverEntry(kovo_hash_table *server, const char *name)
{
    kval *v = kovo_hash_str_find(server, name, strlen(name));
    if (v) {
        // The entry may be a reference, so it is followed before its type is tested; a value that
        // is no string counts as missing.
        KVAL_DEREF(v);
    }
    return v && KV_IS_STRING(v) ? v : nullptr;
}

} // namespace

kovo_sapi_write_t kovo_output_replace_handler(kovo_sapi_write_t new_handler)
{
    kovo_sapi_write_t old = sapi_module.ub_write;
    if (new_handler != old) {
        sapi_module.ub_write = new_handler;
    }
    return old;
}

char *kovo_monitor_getenv(const char *name, size_t len)
{
    if (!sapi_module.getenv) {
        return nullptr;
    }
    return sapi_module.getenv(const_cast<char *>(name), len);
}

char *kovo_monitor_script_path(void)
{
    if (SG(request_info).path_translated && *SG(request_info).path_translated) {
        char *buffer = static_cast<char *>(emalloc(SCRIPT_PATH_SIZE));
        kovo_get_full_name(SG(request_info).path_translated, buffer);
        return buffer;
    }
    // Auto globals can be created on demand, so _SERVER is asked for before the symbol table is
    // searched.
    kovo_ping_auto_global("_SERVER", 7);
    kval *server = kovo_hash_str_find(&EG(symbol_table), "_SERVER", 7);
    if (server) {
        KVAL_DEREF(server);
    }
    if (!server || !KV_IS_ARRAY(server)) {
        kovo_error(E_WARNING, "KPS could not locate _SERVER variable. Please contact support.");
        return nullptr;
    }
    kval *script = serverEntry(KV_ARR(server), "SCRIPT_FILENAME");
    if (!script) {
        script = serverEntry(KV_ARR(server), "PATH_TRANSLATED");
    }
    if (script) {
        return fullPathBuffer(KV_STRVAL(script));
    }
    kval *root = serverEntry(KV_ARR(server), "DOCUMENT_ROOT");
    if (root && SG(request_info).request_uri) {
        char joined[SCRIPT_PATH_SIZE];
        snprintf(joined, sizeof joined, "%s%s", KV_STRVAL(root), SG(request_info).request_uri);
        return fullPathBuffer(joined);
    }
    kovo_error(E_WARNING, "Could not find current script path");
    return nullptr;
}
