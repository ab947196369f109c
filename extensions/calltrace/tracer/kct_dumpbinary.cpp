#include "kct_dumpbinary.h"

#include "kct_globals.h"
#include "kct_store.h"
#include "kovo_calltrace_blacklist_api.h"
#include "kovo_config.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

using namespace KCTDump;

namespace {

constexpr int32_t WriterApi = 20170718;
constexpr uint8_t DumpVersion = 6;
constexpr size_t ClassEntrySize = 40;
// Values nest no deeper than the tracer expands arrays; a deeper nesting is a
// damaged buffer and ends the walk.
constexpr int MaxValueNesting = 256;

// Engine addresses met so far and the dump address each was given.
class PointerTable
{
public:
    struct Slot {
        uint64_t key;
        uint64_t value;
    };

    ~PointerTable()
    {
        if (_owned) {
            free(_slots);
        }
    }
    void useFixed(Slot *slots, size_t capacity)
    {
        _slots = slots;
        _capacity = capacity;
        _owned = false;
        clear();
    }
    bool useGrowable(size_t capacity)
    {
        _slots = static_cast<Slot *>(calloc(capacity, sizeof(Slot)));
        _capacity = _slots ? capacity : 0;
        _owned = true;
        _count = 0;
        return _slots != nullptr;
    }
    void clear()
    {
        if (_slots) {
            memset(_slots, 0, _capacity * sizeof(Slot));
        }
        _count = 0;
    }
    const uint64_t *find(uint64_t key) const
    {
        if (!_capacity) {
            return nullptr;
        }
        for (size_t i = index(key);; i = (i + 1) & (_capacity - 1)) {
            if (_slots[i].key == key) {
                return &_slots[i].value;
            }
            if (_slots[i].key == 0) {
                return nullptr;
            }
        }
    }
    // False when the table is full and cannot grow: the caller goes on
    // without remembering the address.
    bool insert(uint64_t key, uint64_t value)
    {
        if ((_count + 1) * 4 > _capacity * 3 && !grow()) {
            return false;
        }
        size_t i = index(key);
        while (_slots[i].key != 0 && _slots[i].key != key) {
            i = (i + 1) & (_capacity - 1);
        }
        if (_slots[i].key == 0) {
            _count++;
        }
        _slots[i].key = key;
        _slots[i].value = value;
        return true;
    }

private:
    size_t index(uint64_t key) const { return size_t((key >> 3) * 0x9E3779B97F4A7C15ull >> 20) & (_capacity - 1); }
    bool grow()
    {
        if (!_owned) {
            return false;
        }
        Slot *old = _slots;
        const size_t oldCapacity = _capacity;
        if (!useGrowable(oldCapacity ? oldCapacity * 2 : 1024)) {
            _slots = old;
            _capacity = oldCapacity;
            return false;
        }
        for (size_t i = 0; i < oldCapacity; i++) {
            if (old[i].key) {
                insert(old[i].key, old[i].value);
            }
        }
        free(old);
        return true;
    }

    Slot *_slots = nullptr;
    size_t _capacity = 0; // a power of two
    size_t _count = 0;
    bool _owned = false;
};

// Where the additional data goes: a block in memory, or the file itself.
class Sink
{
public:
    virtual ~Sink() = default;
    virtual bool writeAt(uint64_t position, const void *bytes, size_t n) = 0;
};

class MemorySink : public Sink
{
public:
    MemorySink(unsigned char *block, uint64_t size) : _block(block), _size(size) {}
    bool writeAt(uint64_t position, const void *bytes, size_t n) override
    {
        if (position > _size || n > _size - position) {
            return false;
        }
        memcpy(_block + position, bytes, n);
        return true;
    }

private:
    unsigned char *_block;
    uint64_t _size;
};

bool writeAll(int fd, const void *bytes, size_t n)
{
    const char *p = static_cast<const char *>(bytes);
    while (n > 0) {
        const ssize_t written = write(fd, p, n);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        p += written;
        n -= size_t(written);
    }
    return true;
}

// Straight into the file at `start` + position: lseek and write only, so it
// serves inside a signal handler.
class FileSink : public Sink
{
public:
    FileSink(int fd, uint64_t start) : _fd(fd), _start(start) {}
    bool writeAt(uint64_t position, const void *bytes, size_t n) override
    {
        if (lseek(_fd, off_t(_start + position), SEEK_SET) < 0) {
            return false;
        }
        return writeAll(_fd, bytes, n);
    }

private:
    int _fd;
    uint64_t _start;
};

enum class Masking {
    None,     // sizing: the buffer is left as it is
    Filter,   // the privacy blacklist decides
    Everything // every stored string of a value, write or error
};

// One walk over the record area. With a table it relocates engine pointers
// (a sizing walk only counts the additional data when it has no sink); with
// masking it overwrites what the privacy filter covers.
class DumpPass
{
public:
    DumpPass(PointerTable *table, Sink *sink, uint64_t extraBase, Masking masking)
        : _table(table), _sink(sink), _extraBase(extraBase), _masking(masking)
    {
        if (_masking == Masking::Filter) {
            _verdicts.useGrowable(256);
        }
    }

    bool run(unsigned char *start, unsigned char *end)
    {
        for (unsigned char *at = start; at < end && !_failed;) {
            if (end - at < 4) {
                return false;
            }
            uint32_t word;
            memcpy(&word, at, sizeof word);
            const uint32_t size = dataSize(word);
            if (uint64_t(end - at) - 4 < size) {
                return false;
            }
            uint32_t fixed = 0;
            if (hasTimestamp(word)) {
                fixed += 16;
            }
            if (hasMemoryUsage(word)) {
                fixed += 8;
            }
            if (size < fixed) {
                return false;
            }
            record(at, recordType(word), hasLineno(word), at + 4 + fixed, at + 4 + size);
            at += 4 + size;
        }
        return !_failed;
    }
    uint64_t fill() const { return _fill; }

private:
    class Cursor
    {
    public:
        Cursor(unsigned char *pos, unsigned char *end, bool &failed) : _pos(pos), _end(end), _failed(failed) {}
        unsigned char *take(size_t n)
        {
            if (_failed || size_t(_end - _pos) < n) {
                _failed = true;
                _pos = _end;
                return nullptr;
            }
            unsigned char *p = _pos;
            _pos += n;
            return p;
        }
        template <class T>
        T get()
        {
            T value{};
            if (unsigned char *p = take(sizeof(T))) {
                memcpy(&value, p, sizeof(T));
            }
            return value;
        }
        size_t remaining() const { return size_t(_end - _pos); }
        unsigned char *pos() const { return _pos; }

    private:
        unsigned char *_pos;
        unsigned char *_end;
        bool &_failed;
    };

    enum Kind { Text, Class, Function };

    static uint64_t load(const unsigned char *field)
    {
        uint64_t v;
        memcpy(&v, field, sizeof v);
        return v;
    }

    // Reserves n bytes of additional data; their position.
    uint64_t reserve(size_t n)
    {
        const uint64_t at = _fill;
        _fill += n;
        return at;
    }
    void put(uint64_t position, const void *bytes, size_t n)
    {
        if (_sink && !_sink->writeAt(position, bytes, n)) {
            _failed = true;
        }
    }
    // The dump address of an engine pointer, appending its entry when it is
    // met for the first time.
    uint64_t relocated(uint64_t pointer, Kind kind)
    {
        if (!pointer) {
            return 0;
        }
        if (const uint64_t *known = _table->find(pointer)) {
            return *known;
        }
        switch (kind) {
        case Text: {
            const char *text = reinterpret_cast<const char *>(uintptr_t(pointer));
            const size_t n = strlen(text) + 1;
            const uint64_t at = reserve(n);
            _table->insert(pointer, _extraBase + at);
            put(at, text, n);
            return _extraBase + at;
        }
        case Class: {
            const kovo_class_entry *ce = reinterpret_cast<const kovo_class_entry *>(uintptr_t(pointer));
            const uint64_t at = reserve(ClassEntrySize);
            _table->insert(pointer, _extraBase + at);
            const bool user = ce->type == KOVO_USER_CLASS;
            unsigned char entry[ClassEntrySize];
            memset(entry, 0, sizeof entry);
            entry[0] = uint8_t(ce->type);
            const uint64_t name = relocated(ce->name ? uint64_t(uintptr_t(ce->name->val)) : 0, Text);
            const uint64_t file =
                user && ce->info.filename ? relocated(uint64_t(uintptr_t(ce->info.filename->val)), Text) : 0;
            const uint32_t flags = ce->ce_flags;
            const uint32_t line = user ? ce->info.line_start : 0;
            memcpy(entry + 8, &name, 8);
            memcpy(entry + 16, &flags, 4);
            memcpy(entry + 24, &file, 8);
            memcpy(entry + 32, &line, 4);
            put(at, entry, sizeof entry);
            return _extraBase + at;
        }
        case Function: {
            const kovo_function *f = reinterpret_cast<const kovo_function *>(uintptr_t(pointer));
            const bool user = f->type == UserFunction;
            const size_t size = user ? UserFunctionEntrySize : FunctionEntrySize;
            const uint64_t at = reserve(size);
            _table->insert(pointer, _extraBase + at);
            unsigned char entry[UserFunctionEntrySize];
            memset(entry, 0, sizeof entry);
            entry[0] = f->type;
            const kovo_string *fname = f->common.function_name;
            const uint64_t name = relocated(fname ? uint64_t(uintptr_t(fname->val)) : 0, Text);
            const uint64_t scope = relocated(uint64_t(uintptr_t(f->common.scope)), Class);
            const uint32_t flags = f->common.fn_flags;
            memcpy(entry + FunctionNameOffset, &name, 8);
            memcpy(entry + FunctionScopeOffset, &scope, 8);
            memcpy(entry + FunctionFlagsOffset, &flags, 4);
            if (user) {
                const kovo_string *file = f->op_array.filename;
                const uint64_t fileAddress = relocated(file ? uint64_t(uintptr_t(file->val)) : 0, Text);
                const uint32_t line = f->op_array.line_start;
                memcpy(entry + FunctionFileOffset, &fileAddress, 8);
                memcpy(entry + FunctionLineOffset, &line, 4);
            }
            put(at, entry, size);
            return _extraBase + at;
        }
        }
        return 0;
    }
    void pointerField(unsigned char *field, Kind kind)
    {
        if (!_table || !field) {
            return;
        }
        const uint64_t address = relocated(load(field), kind);
        if (_sink) {
            memcpy(field, &address, sizeof address);
        }
    }

    void maskBytes(unsigned char *bytes, size_t n, bool whole)
    {
        if (_masking == Masking::None || !bytes || n == 0) {
            return;
        }
        if (whole || _masking == Masking::Everything) {
            memset(bytes, '*', n);
            return;
        }
        KMaskingPairList_t *list =
            kovo_calltrace_is_blacklist_regex_matches_simple(reinterpret_cast<const char *>(bytes), int(n));
        for (KMaskingPairList_t *m = list; m; m = m->nextElement) {
            if (m->offset >= 0 && m->length > 0 && size_t(m->offset) < n) {
                const size_t length = size_t(m->length) < n - size_t(m->offset) ? size_t(m->length) : n - size_t(m->offset);
                memset(bytes + m->offset, '*', length);
            }
        }
        kovo_calltrace_masking_pair_free(&list);
    }

    void value(Cursor &c, bool mask, bool blacklisted, int nesting = 0)
    {
        if (nesting > MaxValueNesting) {
            _failed = true;
            return;
        }
        const uint8_t tag = c.get<uint8_t>();
        switch (tag) {
        case TagFalse:
        case TagTrue:
            c.take(1);
            break;
        case TagLong:
        case TagDouble:
            c.take(8);
            break;
        case TagString: {
            int32_t stored = c.get<int32_t>();
            if (stored < 0) {
                stored = c.get<int32_t>();
            }
            unsigned char *bytes = c.take(stored > 0 ? size_t(stored) : 0);
            if (mask && stored > 0) {
                maskBytes(bytes, size_t(stored), blacklisted);
            }
            break;
        }
        case TagArray: {
            const int32_t n = c.get<int32_t>();
            for (int32_t i = 0; i < n && !_failed; i++) {
                value(c, mask, blacklisted, nesting + 1);
                value(c, mask, blacklisted, nesting + 1);
            }
            break;
        }
        case TagObject:
            pointerField(c.take(8), Class);
            c.take(4);
            break;
        case TagResource:
            pointerField(c.take(8), Text);
            c.take(8);
            break;
        default:
            break;
        }
    }

    void lineSection(Cursor &c, bool present)
    {
        if (present) {
            pointerField(c.take(8), Text);
            c.take(4);
        }
    }

    // The filter's verdict on a function, asked once per function of the dump.
    bool isBlacklisted(uint64_t function)
    {
        if (_masking != Masking::Filter || !function) {
            return false;
        }
        if (const uint64_t *known = _verdicts.find(function)) {
            return *known != 0;
        }
        const kovo_function *f = reinterpret_cast<const kovo_function *>(uintptr_t(function));
        const char *name = f->common.function_name ? f->common.function_name->val : nullptr;
        const char *scope = f->common.scope && f->common.scope->name ? f->common.scope->name->val : nullptr;
        const bool blacklisted = kovo_calltrace_is_blacklist_function(name, scope) != 0;
        _verdicts.insert(function, blacklisted ? 1 : 0);
        return blacklisted;
    }

    // The flag of the call a return or exception record closes: calls left
    // open by an exit or an exception further in are dropped on the way.
    bool closeCall(uint64_t call)
    {
        for (size_t i = _open.size(); i > 0; i--) {
            if (_open[i - 1].record == call) {
                const bool flag = _open[i - 1].blacklisted;
                _open.resize(i - 1);
                return flag;
            }
        }
        return false;
    }
    bool innermostFlag() const { return !_open.empty() && _open.back().blacklisted; }

    void record(unsigned char *start, unsigned type, bool lineno, unsigned char *payload, unsigned char *end)
    {
        Cursor c(payload, end, _failed);
        const bool masking = _masking != Masking::None;
        switch (type) {
        case TIME_STARTUP:
            for (int i = 0; i < 3 && c.remaining() >= 8; i++) {
                pointerField(c.take(8), Text);
            }
            break;
        case TIME_FUNCTION_CALL:
        case TIME_METHOD_CALL: {
            unsigned char *function = c.take(8);
            const bool blacklisted = function && isBlacklisted(load(function));
            if (_masking == Masking::Filter) {
                _open.push_back({uint64_t(uintptr_t(start)), blacklisted});
            }
            pointerField(function, Function);
            lineSection(c, lineno);
            if (c.remaining() == 0) {
                break;
            }
            if (type == TIME_METHOD_CALL) {
                value(c, false, false);
            }
            if (c.remaining() == 0) {
                break;
            }
            const int32_t n = c.get<int32_t>();
            for (int32_t i = 0; i < n && !_failed; i++) {
                value(c, masking, blacklisted);
            }
            break;
        }
        case TIME_FUNCTION_RETURN:
        case TIME_FUNCTION_EXCEPTION: {
            const uint64_t call = c.get<uint64_t>();
            const bool blacklisted = _masking == Masking::Filter && closeCall(call);
            if (c.remaining() > 0) {
                value(c, masking, blacklisted);
            }
            break;
        }
        case TIME_INCLUDE_CALL:
            lineSection(c, lineno);
            pointerField(c.take(8), Text);
            break;
        case TIME_INCLUDE_EXCEPTION: {
            c.take(8);
            if (c.remaining() > 0) {
                value(c, masking, innermostFlag());
            }
            break;
        }
        case TIME_SAPI_WRITE_START: {
            lineSection(c, lineno);
            c.take(4);
            const size_t n = c.remaining();
            maskBytes(c.take(n), n, false);
            break;
        }
        case TIME_SCRIPT_ERROR: {
            lineSection(c, lineno);
            c.take(4);
            unsigned char *message = c.pos();
            const size_t n = c.remaining();
            const void *zero = memchr(message, 0, n);
            maskBytes(message, zero ? size_t(static_cast<const unsigned char *>(zero) - message) : n, false);
            break;
        }
        case TIME_USER_EVENT:
            pointerField(c.take(8), Text);
            break;
        default:
            break;
        }
    }

    struct OpenCall {
        uint64_t record;
        bool blacklisted;
    };

    PointerTable *_table;
    Sink *_sink;
    uint64_t _extraBase;
    Masking _masking;
    uint64_t _fill = 0;
    bool _failed = false;
    std::vector<OpenCall> _open;
    PointerTable _verdicts;
};

kovo_monitor_dump_header makeHeader()
{
    kovo_monitor_dump_header h;
    memset(&h, 0, sizeof h);
    memcpy(h.magic, "TRX", 3);
    // The capture hooks always store seconds and microseconds, so the dump
    // declares them (version 6) whatever use_fast_timestamp says.
    h.version = DumpVersion;
    const unsigned flags = Flag64Bit | (KMOG(buffer_full) ? FlagBufferFull : 0u);
    h.reason_flags = uint8_t((unsigned(KMOG(dump_reason)) & 0xFu) | (flags << 4));
    h.kovo_api = WriterApi;
    h.freq = 0;
    h.exit_record = uint64_t(uintptr_t(KMOG(exit_record)));
    h.data = uint64_t(uintptr_t(KMOG(reporting_buffer)));
    h.len = uint64_t(KMOG(reporting_buffer_ptr) - KMOG(reporting_buffer));
    return h;
}

unsigned char *recordsStart()
{
    return reinterpret_cast<unsigned char *>(KMOG(reporting_buffer));
}
unsigned char *recordsEnd()
{
    return reinterpret_cast<unsigned char *>(KMOG(reporting_buffer_ptr));
}

// The crash dump's table: taken once per process before any crash.
constexpr size_t CrashTableCapacity = 16384;
PointerTable::Slot *crashSlots = nullptr;
bool crashPrivacy = false;

} // namespace

bool kovo_monitor_store_dump_binary(int fd)
{
    kovo_monitor_dump_header header = makeHeader();
    if (!KMOG(reporting_buffer)) {
        header.len = 0;
        return writeAll(fd, &header, sizeof header);
    }
    PointerTable table;
    if (!table.useGrowable(4096)) {
        errno = ENOMEM;
        return false;
    }
    DumpPass sizing(&table, nullptr, 0, Masking::None);
    if (!sizing.run(recordsStart(), recordsEnd())) {
        errno = EINVAL;
        return false;
    }
    const uint64_t extraLength = sizing.fill();
    unsigned char *extra = static_cast<unsigned char *>(malloc(extraLength ? size_t(extraLength) : 1));
    if (!extra) {
        errno = ENOMEM;
        return false;
    }
    table.clear();
    MemorySink sink(extra, extraLength);
    DumpPass writing(&table, &sink, header.data + header.len, Masking::Filter);
    bool ok = writing.run(recordsStart(), recordsEnd()) && writing.fill() == extraLength;
    if (!ok) {
        errno = EINVAL;
    } else {
        header.additional_data_len = extraLength;
        ok = writeAll(fd, &header, sizeof header) && (header.len == 0 || writeAll(fd, recordsStart(), size_t(header.len)))
             && (extraLength == 0 || writeAll(fd, extra, size_t(extraLength)));
    }
    const int saved = errno;
    free(extra);
    errno = saved;
    return ok;
}

void kct_mask_records(void)
{
    if (!KMOG(reporting_buffer)) {
        return;
    }
    DumpPass masking(nullptr, nullptr, 0, Masking::Filter);
    masking.run(recordsStart(), recordsEnd());
}

void kct_prepare_crash_dump(void)
{
    if (!crashSlots) {
        crashSlots = static_cast<PointerTable::Slot *>(calloc(CrashTableCapacity, sizeof(PointerTable::Slot)));
    }
    crashPrivacy = kovo_enable_privacy() != 0;
}

bool kct_crash_dump_binary(int fd)
{
    kovo_monitor_dump_header header = makeHeader();
    if (!KMOG(reporting_buffer)) {
        header.len = 0;
        return writeAll(fd, &header, sizeof header);
    }
    PointerTable table;
    table.useFixed(crashSlots, crashSlots ? CrashTableCapacity : 0);
    FileSink sink(fd, sizeof header + header.len);
    DumpPass writing(&table, &sink, header.data + header.len,
                     crashPrivacy ? Masking::Everything : Masking::None);
    if (!writing.run(recordsStart(), recordsEnd())) {
        if (errno == 0) {
            errno = EINVAL;
        }
        return false;
    }
    header.additional_data_len = writing.fill();
    return lseek(fd, 0, SEEK_SET) == 0 && writeAll(fd, &header, sizeof header)
           && (header.len == 0 || writeAll(fd, recordsStart(), size_t(header.len)));
}
