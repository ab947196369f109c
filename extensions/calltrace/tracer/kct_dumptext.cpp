#include "kct_dumptext.h"

#include "kct_globals.h"
#include "kct_store.h"

#include <inttypes.h>
#include <string.h>

#include <unordered_map>

using namespace KCTDump;

namespace {

// A record of the request's buffer, framed by its word.
struct Record {
    const unsigned char *start = nullptr;
    unsigned type = 0;
    bool lineno = false;
    const unsigned char *timestamp = nullptr;
    const unsigned char *payload = nullptr;
    size_t payloadSize = 0;
};

const unsigned char *areaStart()
{
    return reinterpret_cast<const unsigned char *>(KMOG(reporting_buffer));
}
const unsigned char *areaEnd()
{
    return reinterpret_cast<const unsigned char *>(KMOG(reporting_buffer_ptr));
}

// Frames the record at `at`; false when it does not lie whole in the area.
bool frame(const unsigned char *at, Record &r)
{
    const unsigned char *end = areaEnd();
    if (!at || at < areaStart() || end - at < 4) {
        return false;
    }
    uint32_t word;
    memcpy(&word, at, sizeof word);
    const uint32_t size = dataSize(word);
    uint32_t fixed = (hasTimestamp(word) ? 16 : 0) + (hasMemoryUsage(word) ? 8 : 0);
    if (uint64_t(end - at) - 4 < size || size < fixed) {
        return false;
    }
    r.start = at;
    r.type = recordType(word);
    r.lineno = hasLineno(word);
    r.timestamp = hasTimestamp(word) ? at + 4 : nullptr;
    r.payload = at + 4 + fixed;
    r.payloadSize = size - fixed;
    return true;
}

class Cursor
{
public:
    explicit Cursor(const Record &r) : _pos(r.payload), _end(r.payload + r.payloadSize) {}
    size_t remaining() const { return size_t(_end - _pos); }
    const unsigned char *take(size_t n)
    {
        if (remaining() < n) {
            _pos = _end;
            return nullptr;
        }
        const unsigned char *p = _pos;
        _pos += n;
        return p;
    }
    template <class T>
    T get()
    {
        T value{};
        if (const unsigned char *p = take(sizeof(T))) {
            memcpy(&value, p, sizeof(T));
        }
        return value;
    }
    const unsigned char *pos() const { return _pos; }

private:
    const unsigned char *_pos;
    const unsigned char *_end;
};

kovo_monitor_timestamp timestampOf(const Record &r)
{
    kovo_monitor_timestamp t = {0, 0};
    if (r.timestamp) {
        memcpy(&t.sec, r.timestamp, 8);
        memcpy(&t.usec, r.timestamp + 8, 8);
    }
    return t;
}

kovo_monitor_timestamp difference(kovo_monitor_timestamp a, kovo_monitor_timestamp b)
{
    kovo_monitor_timestamp d = {a.sec - b.sec, a.usec - b.usec};
    if (d.usec < 0) {
        d.sec -= 1;
        d.usec += 1000000;
    }
    return d;
}

void kovo_dump_timestamp(FILE *f, const char *prefix, kovo_monitor_timestamp t, const char *suffix)
{
    if (t.sec <= 0) {
        fprintf(f, "%s%ld us%s", prefix, long(t.usec), suffix);
    } else {
        fprintf(f, "%s%ld.%06ld%s", prefix, long(t.sec), long(t.usec), suffix);
    }
}

const char *textAt(uint64_t pointer)
{
    return reinterpret_cast<const char *>(uintptr_t(pointer));
}

// The texts of a startup record; a short record has fewer of them.
struct StartupTexts {
    const char *final;
    const char *requested;
    const char *host;
};
StartupTexts startupTexts(Cursor &c)
{
    StartupTexts t;
    t.final = c.remaining() >= 8 ? textAt(c.get<uint64_t>()) : nullptr;
    t.requested = c.remaining() >= 8 ? textAt(c.get<uint64_t>()) : nullptr;
    t.host = c.remaining() >= 8 ? textAt(c.get<uint64_t>()) : nullptr;
    return t;
}

// The escaped text of the verbose form.
void kovo_dump_string(FILE *f, const unsigned char *bytes, size_t n)
{
    fputc('\'', f);
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = bytes[i];
        switch (c) {
        case '\\':
        case '\'':
            fputc('\\', f);
            fputc(c, f);
            break;
        case '\n':
            fputs("\\n", f);
            break;
        case '\r':
            fputs("\\r", f);
            break;
        case '\t':
            fputs("\\t", f);
            break;
        default:
            if (c < 32) {
                fprintf(f, "\\%03o", c);
            } else {
                fputc(c, f);
            }
        }
    }
    fputc('\'', f);
}

void printValue(FILE *f, Cursor &c, int nesting = 0)
{
    const uint8_t tag = c.get<uint8_t>();
    switch (tag) {
    case TagNull:
        fputs("null", f);
        break;
    case TagFalse:
    case TagTrue:
        c.take(1);
        fputs(tag == TagTrue ? "true" : "false", f);
        break;
    case TagLong:
        fprintf(f, "%ld", long(c.get<int64_t>()));
        break;
    case TagDouble:
        fprintf(f, "%.*G", int(EG(precision)), c.get<double>());
        break;
    case TagString: {
        int32_t first = c.get<int32_t>();
        int32_t stored = first;
        if (first < 0) {
            stored = c.get<int32_t>();
            fprintf(f, "string(%d) ", -first);
        }
        const size_t n = stored > 0 ? size_t(stored) : 0;
        const unsigned char *bytes = c.take(n);
        fprintf(f, "'%.*s'", bytes ? int(n) : 0, bytes ? reinterpret_cast<const char *>(bytes) : "");
        break;
    }
    case TagArray: {
        const int32_t n = c.get<int32_t>();
        if (n < 0) {
            fputs("array(...)", f);
            break;
        }
        fputs("array(", f);
        for (int32_t i = 0; i < n && c.remaining() > 0 && nesting < 256; i++) {
            if (i) {
                fputs(", ", f);
            }
            printValue(f, c, nesting + 1);
            fputs(" => ", f);
            printValue(f, c, nesting + 1);
        }
        fputc(')', f);
        break;
    }
    case TagObject: {
        const kovo_class_entry *ce = reinterpret_cast<const kovo_class_entry *>(uintptr_t(c.get<uint64_t>()));
        const uint32_t handle = c.get<uint32_t>();
        fprintf(f, "object(%s#%d)", ce && ce->name ? ce->name->val : "Unknown", int(handle));
        break;
    }
    case TagResource: {
        const char *type = textAt(c.get<uint64_t>());
        const int64_t id = c.get<int64_t>();
        fprintf(f, "resource(%s#%ld)", type ? type : "Unknown", long(id));
        break;
    }
    default:
        fprintf(f, "type(%d)", int(tag));
        break;
    }
}

void printLocation(FILE *f, Cursor &c, bool present)
{
    if (!present) {
        return;
    }
    const char *file = textAt(c.get<uint64_t>());
    const int32_t line = c.get<int32_t>();
    fprintf(f, " [%s:%d]", file ? file : "", int(line));
}

void skipLocation(Cursor &c, bool present)
{
    if (present) {
        c.take(12);
    }
}

void printFunctionName(FILE *f, const kovo_function *fn, const char *separator)
{
    const char *name = fn && fn->common.function_name ? fn->common.function_name->val : "";
    if (fn && fn->common.scope && fn->common.scope->name) {
        fprintf(f, "%s%s%s", fn->common.scope->name->val, separator, name);
    } else {
        fputs(name, f);
    }
}

// The call line of the simple form; `full` adds `this`, arguments and
// locations.
void printSimpleCall(FILE *f, const Record &r, bool full)
{
    Cursor c(r);
    const kovo_function *fn = reinterpret_cast<const kovo_function *>(uintptr_t(c.get<uint64_t>()));
    fputs(" call: ", f);
    printFunctionName(f, fn, "::");
    if (!full) {
        return;
    }
    const unsigned char *location = r.lineno ? c.take(12) : nullptr;
    if (c.remaining() > 0) {
        if (r.type == TIME_METHOD_CALL) {
            fputs("(this=", f);
            printValue(f, c);
            fputc(')', f);
        }
        if (c.remaining() > 0) {
            const int32_t n = c.get<int32_t>();
            fputc('(', f);
            for (int32_t i = 0; i < n && c.remaining() > 0; i++) {
                if (i) {
                    fputs(", ", f);
                }
                printValue(f, c);
            }
            fputc(')', f);
        }
    }
    if (fn && fn->type == KOVO_USER_FUNCTION && fn->op_array.filename) {
        fprintf(f, " (%s:%u)", fn->op_array.filename->val, unsigned(fn->op_array.line_start));
    }
    if (location) {
        uint64_t file;
        int32_t line;
        memcpy(&file, location, 8);
        memcpy(&line, location + 8, 4);
        fprintf(f, " [%s:%d]", file ? textAt(file) : "", int(line));
    }
}

// The file name of an include record.
const char *includeFile(const Record &include)
{
    Cursor c(include);
    skipLocation(c, include.lineno);
    return textAt(c.get<uint64_t>());
}

bool pointedRecord(const Record &r, Record &target)
{
    if (r.payloadSize < 8) {
        return false;
    }
    uint64_t pointer;
    memcpy(&pointer, r.payload, 8);
    return frame(reinterpret_cast<const unsigned char *>(uintptr_t(pointer)), target);
}

void printSimplePayload(FILE *f, const Record &r)
{
    Cursor c(r);
    switch (r.type) {
    case TIME_STARTUP: {
        const StartupTexts t = startupTexts(c);
        fprintf(f, " url: %s\n", t.final ? t.final : "");
        if (t.requested) {
            fprintf(f, " real url: %s\n", t.requested);
        }
        if (t.host) {
            fprintf(f, " host: %s\n", t.host);
        }
        break;
    }
    case TIME_FUNCTION_CALL:
    case TIME_METHOD_CALL:
        printSimpleCall(f, r, true);
        fputc('\n', f);
        break;
    case TIME_FUNCTION_RETURN:
    case TIME_FUNCTION_EXCEPTION: {
        Record call;
        if (pointedRecord(r, call)) {
            printSimpleCall(f, call, false);
        }
        fputc('\n', f);
        c.take(8);
        if (c.remaining() > 0) {
            fputs(r.type == TIME_FUNCTION_RETURN ? " return: " : " exception: ", f);
            printValue(f, c);
            fputc('\n', f);
        }
        break;
    }
    case TIME_INCLUDE_CALL: {
        const unsigned char *location = r.lineno ? c.take(12) : nullptr;
        const char *file = textAt(c.get<uint64_t>());
        fprintf(f, " file: %s", file ? file : "");
        if (location) {
            Cursor l(r);
            printLocation(f, l, true);
        }
        fputc('\n', f);
        break;
    }
    case TIME_INCLUDE_RETURN:
    case TIME_INCLUDE_EXCEPTION: {
        Record include;
        const char *file = pointedRecord(r, include) ? includeFile(include) : nullptr;
        fprintf(f, " file: %s\n", file ? file : "");
        c.take(8);
        if (r.type == TIME_INCLUDE_EXCEPTION && c.remaining() > 0) {
            fputs(" exception: ", f);
            printValue(f, c);
            fputc('\n', f);
        }
        break;
    }
    case TIME_SAPI_WRITE_START: {
        const unsigned char *location = r.lineno ? c.take(12) : nullptr;
        c.take(4);
        const size_t n = c.remaining();
        const unsigned char *bytes = c.take(n);
        fprintf(f, " length: %u\n data: '%.*s'", unsigned(n), int(n), reinterpret_cast<const char *>(bytes));
        if (location) {
            Cursor l(r);
            printLocation(f, l, true);
        }
        fputc('\n', f);
        break;
    }
    case TIME_SAPI_HEADER: {
        const uint8_t op = c.get<uint8_t>();
        const size_t n = c.remaining();
        const unsigned char *bytes = c.take(n);
        fprintf(f, " replace: %d\n length: %u\n header: '%.*s'\n", int(op), unsigned(n), int(n),
                bytes ? reinterpret_cast<const char *>(bytes) : "");
        break;
    }
    case TIME_SAPI_SEND_HEADERS: {
        const size_t n = c.remaining();
        const unsigned char *bytes = c.take(n);
        fprintf(f, " length: %u\n status: '%.*s'\n", unsigned(n), int(n), reinterpret_cast<const char *>(bytes));
        break;
    }
    case TIME_USER_EVENT:
        c.take(8);
        fprintf(f, " number: %d\n", int(c.get<int32_t>()));
        break;
    default:
        break;
    }
}

void printVerboseText(FILE *f, const Record &r)
{
    Cursor c(r);
    switch (r.type) {
    case TIME_STARTUP: {
        const StartupTexts t = startupTexts(c);
        fprintf(f, "REQUEST %s", t.final ? t.final : "");
        if (t.requested) {
            fprintf(f, " url: %s", t.requested);
        }
        if (t.host) {
            fprintf(f, " host: %s", t.host);
        }
        break;
    }
    case TIME_FUNCTION_CALL:
    case TIME_METHOD_CALL: {
        const kovo_function *fn = reinterpret_cast<const kovo_function *>(uintptr_t(c.get<uint64_t>()));
        printFunctionName(f, fn, "::");
        fputc('(', f);
        const unsigned char *location = r.lineno ? c.take(12) : nullptr;
        if (c.remaining() > 0 && r.type == TIME_METHOD_CALL) {
            fputs("this=", f);
            printValue(f, c);
            fputc('|', f);
        }
        if (c.remaining() > 0) {
            const int32_t n = c.get<int32_t>();
            for (int32_t i = 0; i < n && c.remaining() > 0; i++) {
                if (i) {
                    fputs(", ", f);
                }
                printValue(f, c);
            }
        }
        fputc(')', f);
        if (location) {
            Cursor l(r);
            l.take(8);
            printLocation(f, l, true);
        }
        break;
    }
    case TIME_FUNCTION_RETURN:
    case TIME_FUNCTION_EXCEPTION:
        c.take(8);
        if (c.remaining() > 0) {
            fputs(r.type == TIME_FUNCTION_RETURN ? " -> " : " THROWS ", f);
            printValue(f, c);
        }
        break;
    case TIME_INCLUDE_CALL: {
        const unsigned char *location = r.lineno ? c.take(12) : nullptr;
        const char *file = textAt(c.get<uint64_t>());
        fprintf(f, "INCLUDE %s", file ? file : "");
        if (location) {
            Cursor l(r);
            printLocation(f, l, true);
        }
        break;
    }
    case TIME_INCLUDE_EXCEPTION:
        c.take(8);
        if (c.remaining() > 0) {
            fputs(" THROWS ", f);
            printValue(f, c);
        }
        break;
    case TIME_SAPI_WRITE_START: {
        const unsigned char *location = r.lineno ? c.take(12) : nullptr;
        const int32_t length = c.get<int32_t>();
        const size_t n = c.remaining();
        fprintf(f, "WRITE(%d): ", int(length));
        kovo_dump_string(f, c.take(n), n);
        if (location) {
            Cursor l(r);
            printLocation(f, l, true);
        }
        break;
    }
    case TIME_SAPI_HEADER: {
        const uint8_t op = c.get<uint8_t>();
        fputs(op == 0 ? "HEADER REPLACE " : "HEADER ", f);
        const size_t n = c.remaining();
        kovo_dump_string(f, c.take(n), n);
        break;
    }
    case TIME_SAPI_SEND_HEADERS: {
        fputs("SEND_HEADERS ", f);
        const size_t n = c.remaining();
        if (n) {
            kovo_dump_string(f, c.take(n), n);
        }
        break;
    }
    case TIME_CRASH:
        fputs("CRASH!", f);
        break;
    case TIME_USER_EVENT:
        c.take(8);
        fprintf(f, "USER_EVENT(%d): ", int(c.get<int32_t>()));
        break;
    default:
        break;
    }
}

} // namespace

void kovo_monitor_store_dump_simple(FILE *f)
{
    for (const unsigned char *at = areaStart(); at && at < areaEnd();) {
        Record r;
        if (!frame(at, r)) {
            break;
        }
        at = r.payload + r.payloadSize;
        fprintf(f, "Checkpoint type: %d (%s)\n", int(r.type), typeDescriptor(r.type).description);
        if (r.timestamp) {
            kovo_dump_timestamp(f, " time:", timestampOf(r), "\n");
            Record start;
            if (isExitType(r.type) && pointedRecord(r, start) && start.timestamp) {
                kovo_dump_timestamp(f, " duration:", difference(timestampOf(r), timestampOf(start)), "\n");
            }
        }
        if (r.payloadSize > 0) {
            printSimplePayload(f, r);
        }
    }
}

void kovo_monitor_store_dump_verbose(FILE *f)
{
    // Each closing record under the opening record it names.
    std::unordered_map<const unsigned char *, const unsigned char *> closing;
    for (const unsigned char *at = areaStart(); at && at < areaEnd();) {
        Record r;
        if (!frame(at, r)) {
            break;
        }
        Record start;
        if (isExitType(r.type) && pointedRecord(r, start)) {
            closing[start.start] = r.start;
        }
        at = r.payload + r.payloadSize;
    }
    Record exitRecord;
    const bool hasExit = frame(reinterpret_cast<const unsigned char *>(KMOG(exit_record)), exitRecord);

    long indent = 0;
    for (const unsigned char *at = areaStart(); at && at < areaEnd();) {
        Record r;
        if (!frame(at, r)) {
            break;
        }
        at = r.payload + r.payloadSize;
        if (isExitType(r.type)) {
            indent = indent >= 4 ? indent - 4 : 0;
            continue;
        }
        if (r.type == TIME_SCRIPT_EXIT) {
            indent = 0;
            fputs("EXIT\n", f);
            continue;
        }
        fprintf(f, "%*s", int(indent), "");
        printVerboseText(f, r);
        if (isStartType(r.type)) {
            indent += 4;
            Record end;
            const auto found = closing.find(r.start);
            bool hasEnd = false;
            if (found != closing.end()) {
                hasEnd = frame(found->second, end);
            } else if (hasExit) {
                end = exitRecord;
                hasEnd = true;
            }
            if (hasEnd && end.type != TIME_SCRIPT_EXIT) {
                printVerboseText(f, end);
            }
            if (hasEnd && r.timestamp && end.timestamp) {
                kovo_dump_timestamp(f, " [", difference(timestampOf(end), timestampOf(r)), "]");
            }
        }
        fputc('\n', f);
    }
}
