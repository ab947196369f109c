#ifndef KCTDUMPREADER_H
#define KCTDUMPREADER_H

#include "KCTDumpFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

/// Bounds-checked access to a loaded dump: the record area followed by the
/// additional data, in one block. Every read is checked against the block, so
/// a truncated or damaged dump is refused instead of being read past. The first
/// failure sticks: later reads give zeros and the reason stays the first one,
/// so callers may read a whole record and check once.
///
/// Header-only and free of Qt: the dump printer uses it without linking the
/// system's libraries.
class KCTDumpReader
{
public:
    /// One record as framed by its word: where its timestamp, memory figure
    /// and payload lie. Only records inside the record area are framed.
    struct Record
    {
        const unsigned char* start = nullptr;
        uint64_t offset = 0; ///< from the start of the record area
        uint32_t word = 0;
        unsigned type = 0;
        const unsigned char* timestamp = nullptr; ///< none when not recorded
        const unsigned char* memory = nullptr;    ///< none when not recorded
        const unsigned char* payload = nullptr;
        uint32_t payloadSize = 0;
        uint64_t next = 0; ///< offset of the following record
    };

    /// Reads in sequence inside [pos, end); overruns fail the reader.
    class Cursor
    {
    public:
        Cursor(KCTDumpReader& reader, const unsigned char* pos, const unsigned char* end)
            : _reader(&reader), _pos(pos), _end(end)
        {
        }
        const unsigned char* pos() const { return _pos; }
        const unsigned char* end() const { return _end; }
        uint64_t remaining() const { return uint64_t(_end - _pos); }
        bool atEnd() const { return _pos >= _end; }

        /// The next n bytes, or none (and the reader failed) when fewer remain.
        const unsigned char* take(uint64_t n, const char* what)
        {
            if (_reader->failed())
                return nullptr;
            if (n > remaining()) {
                _reader->fail(what);
                _pos = _end;
                return nullptr;
            }
            const unsigned char* p = _pos;
            _pos += n;
            return p;
        }
        uint8_t u8(const char* what) { return get<uint8_t>(what); }
        int32_t i32(const char* what) { return get<int32_t>(what); }
        uint32_t u32(const char* what) { return get<uint32_t>(what); }
        int64_t i64(const char* what) { return get<int64_t>(what); }
        uint64_t u64(const char* what) { return get<uint64_t>(what); }
        double f64(const char* what) { return get<double>(what); }

    private:
        template <class T>
        T get(const char* what)
        {
            T value{};
            if (const unsigned char* p = take(sizeof(T), what))
                std::memcpy(&value, p, sizeof(T));
            return value;
        }

        KCTDumpReader* _reader;
        const unsigned char* _pos;
        const unsigned char* _end;
    };

    /// `area` holds `recordsLen` bytes of records and `extraLen` bytes of
    /// additional data; `base` is the writer's address of its first byte.
    KCTDumpReader(const unsigned char* area, uint64_t recordsLen, uint64_t extraLen, uint64_t base, int32_t freq)
        : _area(area), _recordsLen(recordsLen), _size(recordsLen + extraLen), _base(base), _freq(freq)
    {
        if (_size < recordsLen) // the two lengths overflow together
            fail("record and additional data lengths overflow");
    }

    bool failed() const { return _error != nullptr; }
    const char* error() const { return _error ? _error : ""; }
    /// Keeps the first reason only.
    void fail(const char* why)
    {
        if (!_error)
            _error = why;
    }

    const unsigned char* area() const { return _area; }
    uint64_t recordsLength() const { return _recordsLen; }
    uint64_t base() const { return _base; }
    int32_t freq() const { return _freq; }

    /// Offset in the block of a stored pointer, when it lies inside the block.
    bool offsetOf(uint64_t pointer, uint64_t& offset) const
    {
        if (pointer < _base || pointer - _base >= _size)
            return false;
        offset = pointer - _base;
        return true;
    }

    /// The `size` bytes a stored pointer designates; none for pointer 0, and
    /// none with the reader failed when they do not lie inside the block.
    const unsigned char* resolve(uint64_t pointer, uint64_t size, const char* what)
    {
        if (pointer == 0 || failed())
            return nullptr;
        uint64_t offset = 0;
        if (!offsetOf(pointer, offset) || size > _size - offset) {
            fail(what);
            return nullptr;
        }
        return _area + offset;
    }

    /// The zero-terminated text a stored pointer designates; none for pointer
    /// 0, and none with the reader failed when the text does not end inside
    /// the block.
    const char* text(uint64_t pointer, const char* what)
    {
        const unsigned char* p = resolve(pointer, 1, what);
        if (!p)
            return nullptr;
        if (!std::memchr(p, 0, size_t(_size - uint64_t(p - _area)))) {
            fail(what);
            return nullptr;
        }
        return reinterpret_cast<const char*>(p);
    }

    /// Frames the record at `offset` of the record area: its word must lie
    /// inside the area, its data inside the area too, and its data must hold
    /// the timestamp and memory figure it announces.
    bool record(uint64_t offset, Record& out)
    {
        out = Record();
        out.offset = offset;
        if (failed())
            return false;
        if (offset > _recordsLen || _recordsLen - offset < 4) {
            fail("record header runs past the end of the record area");
            return false;
        }
        out.start = _area + offset;
        std::memcpy(&out.word, out.start, 4);
        out.type = KCTDump::recordType(out.word);
        const uint32_t size = KCTDump::dataSize(out.word);
        if (_recordsLen - offset - 4 < size) {
            fail("record runs past the end of the record area");
            return false;
        }
        out.next = offset + 4 + size;
        uint32_t fixed = 0;
        if (KCTDump::hasTimestamp(out.word)) {
            out.timestamp = out.start + 4;
            fixed += KCTDump::timestampSize(_freq);
        }
        if (KCTDump::hasMemoryUsage(out.word)) {
            out.memory = out.start + 4 + fixed;
            fixed += 8;
        }
        if (size < fixed) {
            fail("record is too short for its timestamp and memory figure");
            return false;
        }
        out.payload = out.start + 4 + fixed;
        out.payloadSize = size - fixed;
        return true;
    }

    /// Reads the payload of a framed record.
    Cursor payload(const Record& r) { return Cursor(*this, r.payload, r.payload + r.payloadSize); }

    /// A record's timestamp in microseconds, 0 without one: a tick count is
    /// turned into whole seconds and sub-second microseconds apart, in unsigned
    /// 64-bit arithmetic.
    uint64_t timestampMicros(const Record& r) const
    {
        if (!r.timestamp)
            return 0;
        if (_freq != 0)
            return ticksToMicros(load<uint64_t>(r.timestamp), _freq);
        return uint64_t(load<int64_t>(r.timestamp)) * 1000000u + uint64_t(load<int64_t>(r.timestamp + 8));
    }
    static uint64_t ticksToMicros(uint64_t ticks, int32_t freq)
    {
        const uint64_t f = uint64_t(int64_t(freq));
        return (ticks / f / 1000u) * 1000000u + ((ticks * 1000u) / f) % 1000000u;
    }
    /// A record's memory figure, 0 without one.
    static uint64_t memory(const Record& r) { return r.memory ? load<uint64_t>(r.memory) : 0; }

    template <class T>
    static T load(const unsigned char* p)
    {
        T value;
        std::memcpy(&value, p, sizeof(T));
        return value;
    }

private:
    const unsigned char* _area;
    uint64_t _recordsLen;
    uint64_t _size;
    uint64_t _base;
    int32_t _freq;
    const char* _error = nullptr;
};

#endif // KCTDUMPREADER_H
