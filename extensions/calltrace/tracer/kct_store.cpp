/*
 * Serializes trace records into the request's buffer. A record begins with
 * kovo_monitor_store_record_start(), which writes a header word, grows through the store calls,
 * which advance reporting_buffer_ptr, and is finished by kovo_monitor_store_record_end(), which
 * fills in the size. One record is open at a time, held in reporting_buffer_record. The first
 * write that does not fit rewinds to the start of that record and sets buffer_full, after which
 * the store calls do nothing, so callers need not check each write. Values are written as a type
 * tag followed by their data, with limits on string size, element count and depth.
 */
#include "kct_store.h"

#include <string.h>
#include <time.h>

namespace {

const char CutMarker[] = "**CUT**";
const size_t CutMarkerLength = 7;

inline bool hasRoom(size_t n)
{
    // Strictly less: with exactly 4 bytes left a 4-byte write is refused, so the write pointer
    // stays below the end.
    return KMOG(reporting_buffer_ptr) + n < KMOG(reporting_buffer_end);
}

// The write did not fit: the record being written goes, and so does every
// later write of the request.
inline void markFull()
{
    KMOG(buffer_full) = 1;
    KMOG(reporting_buffer_ptr) = reinterpret_cast<char *>(KMOG(reporting_buffer_record));
}

inline void setFlag(uint32_t flag, bool on)
{
    kovo_monitor_checkpoint_hdr *hdr = KMOG(reporting_buffer_record);
    if (!hdr) {
        return;
    }
    if (on) {
        // The flags sit in the low eight bits of the header word, which are byte 0 on a
        // little-endian machine. Writing that byte alone avoids an unaligned word access.
        hdr->word[0] = static_cast<unsigned char>(hdr->word[0] | flag);
    } else {
        hdr->word[0] = static_cast<unsigned char>(hdr->word[0] & ~flag);
    }
}

void storeTag(uint8_t tag)
{
    kovo_monitor_store_add(&tag, 1);
}

void storeString(const char *bytes, size_t length)
{
    storeTag(KOVO_IS_STRING);
    const bool cut = length > KMOG(max_data_size);
    if (cut) {
        // A negative length says the string was cut and a second length follows. With
        // max_data_size 100, a 1000-byte string is written as -1000, 100, then 93 bytes and the
        // marker; a 20-byte one as 20 and its bytes.
        kovo_monitor_store_int32(-int32_t(length));
    }
    kovo_monitor_store_int32(int32_t(cut ? KMOG(max_data_size) : length));
    kovo_monitor_store_cut_bytes(bytes, length);
}

void storeArray(kval *value, uint64_t start, uint64_t depth)
{
    kovo_hash_table *ht = KV_ARR(value);
    // An array nested too deep is replaced by the marker as a string value, so the reader still
    // finds one complete value here.
    if (depth >= KMOG(max_depth)) {
        storeString(CutMarker, CutMarkerLength);
        return;
    }
    const uint32_t count = kovo_hash_num_elements(ht);
    storeTag(KOVO_IS_ARRAY);
    // A protected table is one already being walked further up, so descending again would loop.
    // The negative count says that the elements are left out.
    if (!(KMOG(trace_options) & KCT_TRACE_ARRAYS) || KOVO_HASH_IS_PROTECTED(ht)) {
        kovo_monitor_store_int32(-int32_t(count));
        return;
    }
    const uint64_t max = KMOG(max_elements);
    // The element limit is shared along a nesting path: an array inside the 10th element starts at
    // 10 and, with a limit of 100, has 90 left. At the top level, 250 elements give a budget of
    // 100 and a stored count of 101, the extra one being the marker entry written at the end.
    const uint64_t budget = max > start ? max - start : 0;
    const bool whole = start + count <= max;
    const uint64_t written = whole ? count : budget;
    kovo_monitor_store_int32(int32_t(whole ? count : budget + 1));
    if (KMOG(buffer_full)) {
        return;
    }
    // Has to be undone on the way out, or later walks would take the table for a recursive one.
    // The return above comes before it, and the loop leaves by break so that the unprotect is
    // reached.
    KOVO_HASH_PROTECT(ht);
    uint64_t k = 0;
    kovo_ulong h;
    kovo_string *key;
    kval *element;
    KOVO_HASH_FOREACH_KEY_VAL(ht, h, key, element) {
        if (k == written || KMOG(buffer_full)) {
            break;
        }
        k++;
        if (key) {
            storeString(key->val, key->len);
        } else {
            storeTag(KOVO_IS_LONG);
            const int64_t index = int64_t(h);
            kovo_monitor_store_add(&index, sizeof index);
        }
        kovo_monitor_store_kval_ex(element, start + k, depth + 1);
    } KOVO_HASH_FOREACH_END();
    KOVO_HASH_UNPROTECT(ht);
    if (!whole) {
        // The closing entry has the marker as its key and the number of omitted elements as its
        // value: 150 for 250 elements and a budget of 100.
        storeString(CutMarker, CutMarkerLength);
        storeTag(KOVO_IS_LONG);
        const int64_t left = int64_t(count) - int64_t(budget);
        kovo_monitor_store_add(&left, sizeof left);
    }
}

} // namespace

kovo_monitor_timestamp kovo_monitor_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    kovo_monitor_timestamp t;
    t.sec = int64_t(ts.tv_sec);
    // Whole microseconds, rounded down: 1234567 ns gives 1234.
    t.usec = int64_t(ts.tv_nsec / 1000);
    return t;
}

uint32_t kovo_monitor_record_word(const kovo_monitor_checkpoint_hdr *hdr)
{
    uint32_t word;
    // Records may start at any address, so the word is copied out rather than read through a cast
    // pointer.
    memcpy(&word, hdr->word, sizeof word);
    return word;
}

kovo_monitor_checkpoint_hdr *kovo_monitor_store_record_start(int type)
{
    if (!KMOG(reporting_buffer) || KMOG(buffer_full)) {
        return nullptr;
    }
    // Set before the room check, because markFull() rewinds to this record; otherwise the
    // previous, finished record would be lost as well.
    KMOG(reporting_buffer_record) = reinterpret_cast<kovo_monitor_checkpoint_hdr *>(KMOG(reporting_buffer_ptr));
    if (!hasRoom(4)) {
        markFull();
        return nullptr;
    }
    // Flags and size begin as zero. Sections set their flags as they are written, and the size
    // waits for the record's end.
    const uint32_t word = uint32_t(type) & 0x1Fu;
    memcpy(KMOG(reporting_buffer_ptr), &word, sizeof word);
    KMOG(reporting_buffer_ptr) += sizeof word;
    return KMOG(reporting_buffer_record);
}

void kovo_monitor_store_add(const void *bytes, size_t n)
{
    if (!KMOG(reporting_buffer) || KMOG(buffer_full)) {
        return;
    }
    if (!hasRoom(n)) {
        markFull();
        return;
    }
    memcpy(KMOG(reporting_buffer_ptr), bytes, n);
    KMOG(reporting_buffer_ptr) += n;
}

void kovo_monitor_store_timestamp(void)
{
    const kovo_monitor_timestamp t = kovo_monitor_now();
    kovo_monitor_store_add(&t, sizeof t);
    // When the buffer overflowed, the header belongs to a dropped record and is left alone.
    if (!KMOG(buffer_full)) {
        setFlag(KCT_HDR_TIMESTAMP, true);
    }
}

void kovo_monitor_store_memory_usage(void)
{
    const int64_t usage = int64_t(kovo_memory_usage(0));
    kovo_monitor_store_add(&usage, sizeof usage);
    if (!KMOG(buffer_full)) {
        setFlag(KCT_HDR_MEMORY, true);
    }
}

void kovo_monitor_store_lineno(const char *file, int32_t line)
{
    kovo_monitor_store_pointer(file);
    kovo_monitor_store_int32(line);
    if (!KMOG(buffer_full)) {
        setFlag(KCT_HDR_LINENO, true);
    }
}

void kovo_monitor_store_called_from_lineno(kovo_execute_data *frame)
{
    if (KMOG(buffer_full)) {
        return;
    }
    // Cleared first, so that a record for which no source line is found does not claim a line
    // section.
    setFlag(KCT_HDR_LINENO, false);
    if (!(KMOG(trace_options) & KCT_TRACE_SOURCE_LINES)) {
        return;
    }
    auto runsUserCode = [](kovo_execute_data *ex) {
        return ex && ex->func && KOVO_USER_CODE(ex->func->type) && ex->opline;
    };
    // The caller of the given frame is the place of the call. Without a frame, or with a caller
    // that is not user code, the running frame is tried, and failing that the record gets no line.
    kovo_execute_data *site = frame ? frame->prev_execute_data : nullptr;
    if (!runsUserCode(site)) {
        site = EG(current_execute_data);
        if (!runsUserCode(site)) {
            return;
        }
    }
    kovo_string *file = site->func->op_array.filename;
    kovo_monitor_store_lineno(file ? file->val : nullptr, int32_t(site->opline->lineno));
}

void kovo_monitor_store_pointer(const void *pointer)
{
    // Widened to 64 bits so that the field has the same size whatever the pointer width.
    const uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(pointer));
    kovo_monitor_store_add(&address, sizeof address);
}

void kovo_monitor_store_int32(int32_t value)
{
    kovo_monitor_store_add(&value, sizeof value);
}

void kovo_monitor_store_cut_bytes(const char *bytes, size_t length)
{
    const uint64_t max = KMOG(max_data_size);
    if (length <= max) {
        kovo_monitor_store_add(bytes, length);
        return;
    }
    // Room for the marker only when the limit leaves it; below 7 bytes the
    // stored bytes are the marker's first ones.
    const size_t stored = size_t(max);
    if (stored >= CutMarkerLength) {
        kovo_monitor_store_add(bytes, stored - CutMarkerLength);
        kovo_monitor_store_add(CutMarker, CutMarkerLength);
    } else {
        // With a limit of 5 this stores "**CUT"; with 0 it stores nothing.
        kovo_monitor_store_add(CutMarker, stored);
    }
}

void kovo_monitor_store_record_end(void)
{
    kovo_monitor_checkpoint_hdr *hdr = KMOG(reporting_buffer_record);
    if (!KMOG(reporting_buffer) || KMOG(buffer_full) || !hdr) {
        return;
    }
    // The 4 header bytes are not counted: a record with a timestamp (16 bytes) and memory usage
    // (8) has size 24. The field has 24 bits, so a record must stay below 16 MiB.
    const uint32_t size = uint32_t(KMOG(reporting_buffer_ptr) - reinterpret_cast<char *>(hdr) - 4);
    uint32_t word = kovo_monitor_record_word(hdr);
    word = (word & 0xFFu) | (size << 8);
    memcpy(hdr->word, &word, sizeof word);
}

void kovo_monitor_store_set_type(kovo_monitor_checkpoint_hdr *hdr, int type)
{
    if (!hdr || KMOG(buffer_full)) {
        return;
    }
    hdr->word[0] = static_cast<unsigned char>((hdr->word[0] & ~0x1Fu) | (uint32_t(type) & 0x1Fu));
}

kovo_monitor_checkpoint_hdr *kovo_report_timepoint(int type, const void *bytes, size_t n)
{
    kovo_monitor_checkpoint_hdr *hdr = kovo_monitor_store_record_start(type);
    if (!hdr) {
        return nullptr;
    }
    if (KMOG(trace_options) & KCT_TRACE_TIME) {
        kovo_monitor_store_timestamp();
    }
    if (KMOG(trace_options) & KCT_TRACE_MEMORY_USAGE) {
        kovo_monitor_store_memory_usage();
    }
    if (n) {
        kovo_monitor_store_add(bytes, n);
    }
    kovo_monitor_store_record_end();
    // Null also when the record was started but then dropped, so a caller can't keep the address
    // of a rewound record.
    return KMOG(buffer_full) ? nullptr : hdr;
}

void kovo_monitor_store_kval(kval *value)
{
    kovo_monitor_store_kval_ex(value, 0, 0);
}

void kovo_monitor_store_kval_ex(kval *value, uint64_t start_index, uint64_t depth)
{
    if (KMOG(buffer_full)) {
        return;
    }
    const uint8_t tag = KV_TYPE(value);
    switch (tag) {
    case KOVO_IS_FALSE:
    case KOVO_IS_TRUE: {
        storeTag(tag);
        const uint8_t b = tag == KOVO_IS_TRUE ? 1 : 0;
        kovo_monitor_store_add(&b, 1);
        break;
    }
    case KOVO_IS_LONG: {
        storeTag(tag);
        const int64_t l = KV_LVAL(value);
        kovo_monitor_store_add(&l, sizeof l);
        break;
    }
    case KOVO_IS_DOUBLE: {
        storeTag(tag);
        const double d = KV_DVAL(value);
        kovo_monitor_store_add(&d, sizeof d);
        break;
    }
    case KOVO_IS_STRING:
        storeString(KV_STRVAL(value), KV_STRLEN(value));
        break;
    case KOVO_IS_ARRAY:
        storeArray(value, start_index, depth);
        break;
    case KOVO_IS_OBJECT:
        kovo_monitor_store_object(KV_OBJ(value));
        break;
    case KOVO_IS_RESOURCE: {
        storeTag(tag);
        // Only addresses are stored, of the type name and of the resource, not the text itself.
        kovo_monitor_store_pointer(kovo_rsrc_list_get_rsrc_type(KV_RES(value)));
        kovo_monitor_store_pointer(KV_RES(value));
        break;
    }
    default:
        // Undefined, null, references and the engine's other kinds: the tag alone.
        storeTag(tag);
        break;
    }
}

void kovo_monitor_store_object(kovo_object *object)
{
    // Properties are not followed, so objects add no depth and cannot recurse; the class entry's
    // address and the handle identify the object.
    storeTag(KOVO_IS_OBJECT);
    kovo_monitor_store_pointer(object->ce);
    const uint32_t handle = object->handle;
    kovo_monitor_store_add(&handle, sizeof handle);
}

void kovo_monitor_store_args(kval *args)
{
    kovo_hash_table *ht = KV_IS_ARRAY(args) ? KV_ARR(args) : nullptr;
    kovo_monitor_store_int32(ht ? int32_t(kovo_hash_num_elements(ht)) : 0);
    if (!ht) {
        return;
    }
    kval *element;
    KOVO_HASH_FOREACH_VAL(ht, element) {
        if (KMOG(buffer_full)) {
            break;
        }
        // Each argument starts with a fresh element budget and depth.
        kovo_monitor_store_kval(element);
    } KOVO_HASH_FOREACH_END();
}
