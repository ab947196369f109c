// The PHP functions of the tracer that read stored dump files for the
// management console: header facts, the AMF3 call tree (as a string or a
// file) and the trace database. The two that write files take only dumps in
// the dump directory and write there only.

#include "KCTAmfSummary.h"
#include "KCTAmfTree.h"
#include "KCTDumpFile.h"
#include "KCTDumpSqlite.h"
#include "KCTDumperLiteTracerSQLITE.h"
#include "kct_dump.h"
#include "kct_globals.h"
#include "kct_log.h"
#include "kct_store.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace KCTDump;

namespace {

const size_t HeaderSize = 48;

// The real path of a dump file in the dump directory whose name begins with
// the dump base's name; empty when the file is elsewhere, is reached through
// a symbolic link or is no regular file.
std::string dumpFileInDumpDirectory(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::string();
    }
    char real[PATH_MAX];
    if (!realpath(path, real)) {
        return std::string();
    }
    std::string base = kct_dump_base();
    std::string baseDirectory = base.substr(0, base.rfind('/') == std::string::npos ? 0 : base.rfind('/'));
    const std::string baseName = base.substr(baseDirectory.size() + 1);
    char realDirectory[PATH_MAX];
    if (baseDirectory.empty() || !realpath(baseDirectory.c_str(), realDirectory)) {
        return std::string();
    }
    const std::string prefix = std::string(realDirectory) + "/" + baseName;
    const std::string file = real;
    if (file.compare(0, prefix.size(), prefix) != 0 || file.find('/', std::string(realDirectory).size() + 1) != std::string::npos) {
        return std::string();
    }
    return file;
}

// Opens and checks a dump file the way every reading function begins; -1
// (with the function's warning given) when it cannot be read.
int openDump(const char *path, const char *logFormat, bool warn, struct stat *st)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (warn) {
            kovo_error(E_WARNING, "Unable to open file '%s'", path);
        }
        return -1;
    }
    kovo_trace_logf(KCT_LOG_DBG3, logFormat, path, fd);
    if (fstat(fd, st) != 0) {
        kovo_trace_logf(KCT_LOG_DBG3, "Stat for %s failed - %d", path, errno);
        kovo_error(E_WARNING, "Can not stat %s", path);
        close(fd);
        return -1;
    }
    return fd;
}

bool largeEnough(const char *path, const struct stat& st)
{
    if (size_t(st.st_size) > HeaderSize) {
        return true;
    }
    kovo_trace_logf(KCT_LOG_DBG3, "File %s is too small, %d bytes (min %d)", path, int(st.st_size), int(HeaderSize));
    kovo_error(E_WARNING, "File %s is too small - dump is not valid", path);
    return false;
}

// Maps a dump for conversion: the record area, or null after the DBG1 line.
const unsigned char *mapDump(int fd, const char *path, kovo_monitor_dump_header *header, bool quiet)
{
    const unsigned char *buf = trx_read_file(fd, header, quiet ? 0 : 1);
    close(fd);
    if (!buf) {
        kovo_trace_logf(KCT_LOG_DBG1, quiet ? "Inspect for %s failed" : "Reading for %s failed", path);
    }
    return buf;
}

// Checks the size of an opened dump and maps it (the descriptor is closed in
// every case): the record area, or null.
const unsigned char *loadDump(int fd, const char *path, const struct stat& st, kovo_monitor_dump_header *header,
                              bool quiet)
{
    if (!largeEnough(path, st)) {
        close(fd);
        return nullptr;
    }
    return mapDump(fd, path, header, quiet);
}

// Opens a dump file of the dump directory for a conversion that writes a file
// beside it: its descriptor and real path, or -1 after the warning.
int openOwnDump(const kovo_string *given, std::string *path, struct stat *st)
{
    *path = dumpFileInDumpDirectory(given->val);
    if (path->empty()) {
        kovo_error(E_WARNING, "Unable to open file '%s'", given->val);
        kovo_trace_logf(KCT_LOG_DBG1, "%s is no dump file of the dump directory", given->val);
        return -1;
    }
    return openDump(path->c_str(), "Getting data for %s (%d)", true, st);
}

} // namespace

KIF_FUNCTION(kovo_calltrace_dump_amf)
{
    char *path = nullptr;
    size_t length = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &path, &length) == KOVO_FAILURE) {
        return;
    }
    struct stat st;
    const int fd = openDump(path, "Getting data for %s (%d)", true, &st);
    if (fd < 0) {
        RETURN_FALSE;
    }
    kovo_monitor_dump_header header;
    const unsigned char *buf = loadDump(fd, path, st, &header, false);
    if (!buf) {
        RETURN_FALSE;
    }
    smart_str out = {nullptr, 0};
    const int result = trx_dump_amf_tree(&out, buf, &header);
    trx_close_file(buf);
    if (result != 0) {
        smart_str_free(&out);
        RETURN_FALSE;
    }
    smart_str_0(&out);
    if (!out.s) {
        RETURN_EMPTY_STRING();
    }
    RETURN_STR(smart_str_extract(&out));
}

KIF_FUNCTION(kovo_calltrace_dump_amf_file)
{
    kovo_string *given = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "S", &given) == KOVO_FAILURE) {
        return;
    }
    std::string path;
    struct stat st;
    const int fd = openOwnDump(given, &path, &st);
    if (fd < 0) {
        RETURN_FALSE;
    }
    kovo_monitor_dump_header header;
    const unsigned char *buf = loadDump(fd, path.c_str(), st, &header, false);
    if (!buf) {
        RETURN_FALSE;
    }
    const std::string output = path + ".amf";
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    FILE *file = out >= 0 ? fdopen(out, "wb") : nullptr;
    if (!file) {
        kovo_trace_logf(KCT_LOG_DBG1, "Failed to open %s. %s", output.c_str(), strerror(errno));
        if (out >= 0) {
            close(out);
        }
        trx_close_file(buf);
        RETURN_FALSE;
    }
    const int result = trx_dump_amf_tree_file(file, buf, &header);
    const bool closed = fclose(file) == 0;
    trx_close_file(buf);
    if (result != 0 || !closed) {
        unlink(output.c_str());
        RETURN_FALSE;
    }
    RETURN_STRINGL(output.data(), output.size());
}

KIF_FUNCTION(kovo_calltrace_dump_sqlite_file)
{
    kovo_string *given = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "S", &given) == KOVO_FAILURE) {
        return;
    }
    std::string path;
    struct stat st;
    const int fd = openOwnDump(given, &path, &st);
    if (fd < 0) {
        RETURN_FALSE;
    }
    char first = 0;
    char *database = nullptr;
    if (pread(fd, &first, 1, 0) == 1 && first == '{') {
        // A lite profile.
        close(fd);
        database = calltrace_dump_sqlite(path.c_str());
    } else {
        kovo_monitor_dump_header header;
        const unsigned char *buf = loadDump(fd, path.c_str(), st, &header, false);
        if (!buf) {
            RETURN_FALSE;
        }
        database = KCTDumper_DumpSqlite(&header, buf, path.c_str());
        trx_close_file(buf);
    }
    if (!database) {
        RETURN_FALSE;
    }
    RETVAL_STRING(database);
    free(database);
}

KIF_FUNCTION(kovo_calltrace_dump_inspect)
{
    char *path = nullptr;
    size_t pathLength = 0;
    char *id = nullptr;
    size_t idLength = 0;
    kovo_bool amf = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "ss|b", &path, &pathLength, &id, &idLength, &amf) == KOVO_FAILURE) {
        return;
    }
    struct stat st;
    const int fd = openDump(path, "Inspecting file %s (%d)", false, &st);
    if (fd < 0) {
        RETURN_FALSE;
    }
    kovo_monitor_dump_header header;
    const unsigned char *buf = loadDump(fd, path, st, &header, true);
    if (!buf) {
        RETURN_FALSE;
    }
    if (amf) {
        kovo_string *date = php_format_date("r", 1, st.st_mtime, 1);
        smart_str out = {nullptr, 0};
        const int result = trx_dump_amf_inspect(&out, buf, &header, date ? date->val : "", id);
        if (date) {
            kovo_string_release(date);
        }
        trx_close_file(buf);
        if (result != 0) {
            smart_str_free(&out);
            return;
        }
        smart_str_0(&out);
        if (out.s) {
            RETURN_STR(smart_str_extract(&out));
        }
        return;
    }
    // The first record must be the startup record; its texts are found
    // through the relocated pointers.
    const uint64_t area = header.len + header.additional_data_len;
    const unsigned char *end = buf + area;
    uint32_t word = 0;
    if (header.len < 4) {
        trx_close_file(buf);
        return;
    }
    memcpy(&word, buf, sizeof word);
    const uint32_t size = word >> 8;
    if ((word & 0x1Fu) != TIME_STARTUP || 4 + uint64_t(size) > header.len) {
        trx_close_file(buf);
        return;
    }
    uint64_t offset = 4;
    if (word & KCT_HDR_TIMESTAMP) {
        offset += (header.version == 5) ? 8 : 16;
    }
    if (word & KCT_HDR_MEMORY) {
        offset += 8;
    }
    auto textAt = [&](int index) -> const char * {
        const uint64_t at = offset + uint64_t(index) * 8;
        if (at + 8 > 4 + uint64_t(size)) {
            return nullptr;
        }
        uint64_t pointer;
        memcpy(&pointer, buf + at, sizeof pointer);
        if (pointer < header.data || pointer - header.data >= area) {
            return nullptr;
        }
        const unsigned char *text = buf + (pointer - header.data);
        return memchr(text, 0, size_t(end - text)) ? reinterpret_cast<const char *>(text) : nullptr;
    };
    kovo_array_init(return_value);
    kovo_add_assoc_stringl(return_value, "id", id, idLength);
    const char *url = textAt(0);
    kovo_add_assoc_string(return_value, "url", url ? url : "");
    kovo_add_assoc_long(return_value, "size", kovo_long(area));
    kovo_add_assoc_long(return_value, "reason", kovo_long(header.reason_flags & 0xFu));
    kovo_add_assoc_long(return_value, "time", kovo_long(st.st_mtime));
    if (const char *orig = textAt(1)) {
        kovo_add_assoc_string(return_value, "orig_url", orig);
    }
    if (const char *host = textAt(2)) {
        kovo_add_assoc_string(return_value, "host", host);
    }
    trx_close_file(buf);
}
