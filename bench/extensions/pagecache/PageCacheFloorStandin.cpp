// A stand-in of a page-cache hit for KovoPageCacheBench, no product
// extension: at request start it makes the system calls the page cache's
// rules ask of every hit (a look at each file of pagecache_floor.looks, the
// stored page read with open, fstat, read and close, and a look at the page
// again), sends the stored header lines and the body through the engine, and
// keeps the script from compiling, as a hit does; nothing else. Run in the
// same host as the page cache, its cost is the least a hit can cost there.

#include "kovo_engine.h"
#include "kovo_extension_record.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Settings {
    char *page;
    char *looks; // file names, each followed by ';'
} g_settings;

KOVO_INI_BEGIN(floor_ini)
    KOVO_STD_INI_ENTRY("pagecache_floor.page", "", PHP_INI_SYSTEM, OnUpdateString, page, Settings, g_settings)
    KOVO_STD_INI_ENTRY("pagecache_floor.looks", "", PHP_INI_SYSTEM, OnUpdateString, looks, Settings, g_settings)
KOVO_INI_END()

kovo_compile_file_t orig_compile_file = nullptr;

kovo_op_array *floor_bailout(kovo_file_handle *fh, int)
{
    if (fh->type == KOVO_HANDLE_FP && fh->handle.fp) {
        fclose(fh->handle.fp);
        fh->handle.fp = nullptr;
    }
    kovo_bailout();
}

// A big-endian length and the bytes after it, within [*at, end); false past the end.
bool field(const char **at, const char *end, const char **bytes, size_t *length)
{
    if (end - *at < 4) {
        return false;
    }
    const unsigned char *n = reinterpret_cast<const unsigned char *>(*at);
    *length = (size_t(n[0]) << 24) | (size_t(n[1]) << 16) | (size_t(n[2]) << 8) | size_t(n[3]);
    *at += 4;
    if (*length == 0xFFFFFFFFu) {
        *length = 0;
    }
    if (size_t(end - *at) < *length) {
        return false;
    }
    *bytes = *at;
    *at += *length;
    return true;
}

// Sends the stored page: its header lines and its body (the stored form:
// version, a local creation time, URL, status, header count, lines, body).
void sendPage(const char *data, size_t size)
{
    const char *at = data + 4 + 13;
    const char *end = data + size;
    const char *bytes;
    size_t length;
    if (at > end || !field(&at, end, &bytes, &length) || end - at < 8) {
        return;
    }
    const unsigned char *n = reinterpret_cast<const unsigned char *>(at + 4);
    size_t count = (size_t(n[0]) << 24) | (size_t(n[1]) << 16) | (size_t(n[2]) << 8) | size_t(n[3]);
    at += 8;
    for (; count > 0 && field(&at, end, &bytes, &length); --count) {
        sapi_add_header_ex(const_cast<char *>(bytes), length, 1, 1);
    }
    if (count == 0 && field(&at, end, &bytes, &length)) {
        php_output_write(bytes, length);
    }
}

int floor_rinit(int, int)
{
    struct stat info;
    for (const char *look = g_settings.looks; look && *look;) {
        const char *stop = strchr(look, ';');
        if (!stop) {
            break;
        }
        char name[4096];
        const size_t length = size_t(stop - look) < sizeof name - 1 ? size_t(stop - look) : sizeof name - 1;
        memcpy(name, look, length);
        name[length] = '\0';
        stat(name, &info);
        look = stop + 1;
    }
    const int in = open(g_settings.page, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return KOVO_SUCCESS;
    }
    char *data = fstat(in, &info) == 0 && info.st_size > 0 ? static_cast<char *>(malloc(size_t(info.st_size))) : nullptr;
    const bool whole = data && read(in, data, size_t(info.st_size)) == info.st_size;
    close(in);
    if (whole && stat(g_settings.page, &info) == 0) {
        PG(modules_activated) = 1;
        sendPage(data, size_t(info.st_size));
        orig_compile_file = kovo_compile_file;
        kovo_compile_file = floor_bailout;
    }
    free(data);
    return KOVO_SUCCESS;
}

int floor_rshutdown(int, int)
{
    if (orig_compile_file) {
        kovo_compile_file = orig_compile_file;
        orig_compile_file = nullptr;
    }
    return KOVO_SUCCESS;
}

int floor_minit(int, int module_number)
{
    KOVO_REGISTER_INI_ENTRIES(floor_ini);
    return KOVO_SUCCESS;
}

int floor_mshutdown(int, int module_number)
{
    KOVO_UNREGISTER_INI_ENTRIES();
    return KOVO_SUCCESS;
}

kovo_module_entry floor_module = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_72),
    "Page Cache Floor Stand-in",
    nullptr,
    floor_minit,
    floor_mshutdown,
    floor_rinit,
    floor_rshutdown,
    nullptr,
    nullptr,
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_72)
};

int floor_startup(kovo_extension *)
{
    kovo_startup_module(&floor_module);
    return KOVO_SUCCESS;
}

int floor_api_no_check(int)
{
    return KOVO_SUCCESS;
}

} // namespace

extern "C" {

KOVO_API kovo_extension_version_info extension_version_info = {KOVO_EXTENSION_API_NO_72, KOVO_EXTENSION_BUILD_ID_72};

KOVO_API kovo_extension kovo_extension_entry =
    KovoExtensionRecord("Page Cache Floor Stand-in", "1.0", "Kovo Technologies", floor_startup)
        .apiNoCheck(floor_api_no_check);

} // extern "C"
