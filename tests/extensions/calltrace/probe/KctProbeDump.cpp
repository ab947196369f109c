// The tracer as the tests build it: instead of writing a dump file, the dump
// step renders the request's record area as notes of the host's record, one
// line per record. Every byte of a record is accounted for: fields are read
// in the record format's order, engine pointers are shown as what they name
// (function, class, text) and record pointers as offsets into the buffer, and
// bytes left over or missing are shown as errors.

#include "kct_dump.h"
#include "kct_globals.h"
#include "kct_store.h"
#include "kovo_host.h"

#include <inttypes.h>
#include <unistd.h>
#include <string.h>

#include <string>

using namespace KCTDump;

namespace {

const char *const TypeNames[] = {"STARTUP",      "SHUTDOWN",     "CALL",           "METHOD",       "RETURN",
                                 "EXCEPTION",    "INCLUDE",      "INCLUDE_RETURN", "INCLUDE_EXCEPTION",
                                 "WRITE",        "WRITE_END",    "FLUSH",          "HEADER",       "SEND_HEADERS",
                                 "EXIT",         "ERROR",        "CRASH",          "EVENT"};

class Reader
{
public:
    Reader(const char *pos, const char *end) : _pos(pos), _end(end) {}

    bool atEnd() const { return _pos >= _end; }
    size_t left() const { return size_t(_end - _pos); }
    bool failed() const { return _failed; }

    template <class T>
    T get()
    {
        T value{};
        if (left() < sizeof(T)) {
            _failed = true;
            _pos = _end;
            return value;
        }
        memcpy(&value, _pos, sizeof(T));
        _pos += sizeof(T);
        return value;
    }
    std::string bytes(size_t n)
    {
        if (left() < n) {
            _failed = true;
            n = left();
        }
        std::string text(_pos, n);
        _pos += n;
        return text;
    }

private:
    const char *_pos;
    const char *_end;
    bool _failed = false;
};

std::string text(uint64_t pointer)
{
    if (!pointer) {
        return "0";
    }
    return std::string("'") + reinterpret_cast<const char *>(uintptr_t(pointer)) + "'";
}

std::string recordRef(uint64_t pointer)
{
    const uint64_t start = uint64_t(uintptr_t(KMOG(reporting_buffer)));
    const uint64_t end = uint64_t(uintptr_t(KMOG(reporting_buffer_ptr)));
    if (pointer < start || pointer >= end) {
        return "@bad";
    }
    return "@" + std::to_string(pointer - start);
}

std::string function(uint64_t pointer)
{
    const kovo_function *f = reinterpret_cast<const kovo_function *>(uintptr_t(pointer));
    if (!f || !f->common.function_name) {
        return "?";
    }
    std::string name = f->common.function_name->val;
    if (f->common.scope) {
        name = std::string(f->common.scope->name->val) + "::" + name;
    }
    return name + (f->type == KOVO_USER_FUNCTION ? "" : "/internal");
}

std::string value(Reader &r);

std::string stringBody(Reader &r)
{
    int32_t first = r.get<int32_t>();
    std::string prefix;
    if (first < 0) {
        prefix = "cut" + std::to_string(-int64_t(first)) + ":";
        first = r.get<int32_t>();
    }
    return prefix + "'" + r.bytes(size_t(first < 0 ? 0 : first)) + "'";
}

std::string value(Reader &r)
{
    const uint8_t tag = r.get<uint8_t>();
    switch (tag) {
    case KOVO_IS_UNDEF:
        return "undef";
    case KOVO_IS_NULL:
        return "null";
    case KOVO_IS_FALSE:
    case KOVO_IS_TRUE: {
        const uint8_t b = r.get<uint8_t>();
        return (tag == KOVO_IS_TRUE ? "true" : "false") + std::string(b == (tag == KOVO_IS_TRUE) ? "" : "!bad");
    }
    case KOVO_IS_LONG:
        return std::to_string(r.get<int64_t>());
    case KOVO_IS_DOUBLE: {
        char buffer[64];
        snprintf(buffer, sizeof buffer, "%g", r.get<double>());
        return buffer;
    }
    case KOVO_IS_STRING:
        return stringBody(r);
    case KOVO_IS_ARRAY: {
        const int32_t n = r.get<int32_t>();
        if (n < 0) {
            return "array(" + std::to_string(-int64_t(n)) + ")";
        }
        std::string out = "[";
        for (int32_t i = 0; i < n && !r.failed(); i++) {
            out += (i ? ", " : "") + value(r) + "=>";
            out += value(r);
        }
        return out + "]";
    }
    case KOVO_IS_OBJECT: {
        const kovo_class_entry *ce = reinterpret_cast<const kovo_class_entry *>(uintptr_t(r.get<uint64_t>()));
        const uint32_t handle = r.get<uint32_t>();
        return std::string("object(") + (ce ? ce->name->val : "?") + "#" + std::to_string(handle) + ")";
    }
    case KOVO_IS_RESOURCE: {
        const uint64_t type = r.get<uint64_t>();
        const uint64_t identity = r.get<uint64_t>();
        return "resource(" + (type ? std::string(reinterpret_cast<const char *>(uintptr_t(type))) : "?")
               + (identity ? "" : "#0") + ")";
    }
    default:
        return "tag" + std::to_string(tag);
    }
}

std::string line(Reader &r)
{
    const uint64_t file = r.get<uint64_t>();
    const int32_t number = r.get<int32_t>();
    const char *name = reinterpret_cast<const char *>(uintptr_t(file));
    return std::string(" line=") + (name ? name : "0") + ":" + std::to_string(number);
}

std::string render(const char *record, uint32_t word)
{
    const unsigned type = word & 0x1Fu;
    const uint32_t size = word >> 8;
    std::string out = type < 18 ? TypeNames[type] : "type" + std::to_string(type);
    Reader r(record + 4, record + 4 + size);
    if (word & KCT_HDR_TIMESTAMP) {
        const int64_t sec = r.get<int64_t>();
        const int64_t usec = r.get<int64_t>();
        out += (sec >= 0 && usec >= 0 && usec < 1000000) ? " t" : " t!bad";
    }
    if (word & KCT_HDR_MEMORY) {
        out += r.get<int64_t>() >= 0 ? " m" : " m!bad";
    }
    const bool hasLine = (word & KCT_HDR_LINENO) != 0;
    switch (type) {
    case TIME_STARTUP: {
        out += " final=" + text(r.get<uint64_t>());
        out += " orig=" + text(r.get<uint64_t>());
        out += " host=" + text(r.get<uint64_t>());
        break;
    }
    case TIME_SHUTDOWN:
    case TIME_SAPI_WRITE_END:
    case TIME_INCLUDE_RETURN:
        out += " " + recordRef(r.get<uint64_t>());
        break;
    case TIME_FUNCTION_CALL:
    case TIME_METHOD_CALL:
        out += " " + function(r.get<uint64_t>());
        if (hasLine) {
            out += line(r);
        }
        if (type == TIME_METHOD_CALL) {
            out += " this=" + value(r);
        }
        if (!r.atEnd()) {
            const int32_t n = r.get<int32_t>();
            out += " args(" + std::to_string(n) + ")";
            for (int32_t i = 0; i < n && !r.failed(); i++) {
                out += " " + value(r);
            }
        }
        break;
    case TIME_FUNCTION_RETURN:
    case TIME_FUNCTION_EXCEPTION:
    case TIME_INCLUDE_EXCEPTION:
        out += " " + recordRef(r.get<uint64_t>());
        if (!r.atEnd()) {
            out += " " + value(r);
        }
        break;
    case TIME_INCLUDE_CALL:
        if (hasLine) {
            out += line(r);
        }
        out += " file=" + text(r.get<uint64_t>());
        break;
    case TIME_SAPI_WRITE_START:
        if (hasLine) {
            out += line(r);
        }
        out += " len=" + std::to_string(r.get<int32_t>());
        out += " '" + r.bytes(r.left()) + "'";
        break;
    case TIME_SAPI_HEADER:
        out += " op=" + std::to_string(r.get<uint8_t>());
        if (!r.atEnd()) {
            out += " '" + r.bytes(r.left()) + "'";
        }
        break;
    case TIME_SAPI_SEND_HEADERS:
        if (!r.atEnd()) {
            std::string status = r.bytes(r.left());
            const bool terminated = !status.empty() && status.back() == '\0';
            if (terminated) {
                status.pop_back();
            }
            out += " '" + status + "'" + (terminated ? "" : "!unterminated");
        }
        break;
    case TIME_SCRIPT_ERROR: {
        if (hasLine) {
            out += line(r);
        }
        out += " type=" + std::to_string(r.get<int32_t>());
        const std::string message = r.bytes(r.left());
        const size_t end = message.find('\0');
        out += " '" + message.substr(0, end) + "' stored=" + std::to_string(message.size());
        break;
    }
    case TIME_USER_EVENT:
        out += " name=" + text(r.get<uint64_t>());
        out += " number=" + std::to_string(r.get<int32_t>());
        break;
    default:
        break;
    }
    if (r.failed()) {
        out += " !SHORT";
    } else if (!r.atEnd()) {
        out += " !EXTRA" + std::to_string(r.left());
    }
    return out;
}

} // namespace

void monitor_dump_data(void)
{
    const char *start = KMOG(reporting_buffer);
    const char *end = KMOG(reporting_buffer_ptr);
    kovo_host_note("kct-dump reason=%d full=%d exit=%s", KMOG(dump_reason), KMOG(buffer_full),
                   KMOG(exit_record) ? recordRef(uint64_t(uintptr_t(KMOG(exit_record)))).c_str() : "0");
    for (const char *pos = start; pos + 4 <= end;) {
        uint32_t word;
        memcpy(&word, pos, sizeof word);
        const uint32_t size = word >> 8;
        if (pos + 4 + size > end) {
            kovo_host_note("kct @%ld !OVERRUN", long(pos - start));
            return;
        }
        kovo_host_note("kct @%ld %s", long(pos - start), render(pos, word).c_str());
        pos += 4 + size;
    }
}

// Inside the crash handler: a marker on standard error through write(2), with
// the crash record's place, formatted without the C library's printf.
void monitor_crash_dump(void)
{
    char line[64] = "kct-crash-dump records=";
    size_t at = strlen(line);
    long count = 0;
    for (const char *pos = KMOG(reporting_buffer); pos && pos + 4 <= KMOG(reporting_buffer_ptr);) {
        uint32_t word;
        memcpy(&word, pos, sizeof word);
        pos += 4 + (word >> 8);
        count++;
    }
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + count % 10);
        count /= 10;
    } while (count && n < 20);
    while (n) {
        line[at++] = digits[--n];
    }
    line[at++] = '\n';
    ssize_t written = write(2, line, at);
    (void)written;
}
