#ifndef DUMPWRITER_H
#define DUMPWRITER_H

#include "KCTDumpFormat.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>

#include <cstring>
#include <vector>

/// Writes trace dumps in the tracer's binary format for the tests: the 48-byte
/// header, the record area and the additional data (texts, class and function
/// entries), with every pointer a writer address relative to `data`.
///
/// Pointers into the additional data depend on the final record-area length,
/// so they are kept as fix-ups and resolved by bytes().
/// A pointer as the fixture writer stores it: none, an entry of the
/// additional data, a record (by its offset in the record area) or a raw
/// address.
struct DumpPtr
{
    enum Kind { Null, Extra, Record, Raw } kind = Null;
    uint64_t value = 0;
    static DumpPtr raw(uint64_t address) { return DumpPtr{Raw, address}; }
};

class DumpWriter
{
public:
    using Ptr = DumpPtr;

    /// One record being written; end() frames it and gives its pointer.
    class Rec
    {
    public:
        Rec(DumpWriter& w, unsigned type) : _w(w), _start(w._records.size())
        {
            w.put(w._records, uint32_t(type));
        }
        /// Seconds and microseconds (dumps without frequency).
        Rec& ts(int64_t seconds, int64_t micros)
        {
            flag(0x20);
            _w.put(_w._records, seconds);
            _w.put(_w._records, micros);
            return *this;
        }
        /// A tick count (dumps with a frequency).
        Rec& ticks(uint64_t t)
        {
            flag(0x20);
            _w.put(_w._records, t);
            return *this;
        }
        Rec& mem(uint64_t bytes)
        {
            flag(0x40);
            _w.put(_w._records, bytes);
            return *this;
        }
        /// A line section; sets the location flag.
        Rec& loc(Ptr file, int32_t line)
        {
            flag(0x80);
            ptr(file);
            return i32(line);
        }
        Rec& ptr(Ptr p)
        {
            _w.fixup(false, p);
            _w.put(_w._records, uint64_t(0));
            return *this;
        }
        Rec& u8(uint8_t v) { return raw(&v, 1); }
        Rec& i32(int32_t v) { return raw(&v, 4); }
        Rec& u32(uint32_t v) { return raw(&v, 4); }
        Rec& i64(int64_t v) { return raw(&v, 8); }
        Rec& bytes(const QByteArray& b) { return raw(b.constData(), size_t(b.size())); }
        Rec& raw(const void* p, size_t n)
        {
            _w._records.append(static_cast<const char*>(p), int(n));
            return *this;
        }

        // Values.
        Rec& null() { return u8(KCTDump::TagNull); }
        Rec& boolean(bool v) { return u8(v ? KCTDump::TagTrue : KCTDump::TagFalse).u8(v ? 1 : 0); }
        Rec& integer(int64_t v) { return u8(KCTDump::TagLong).i64(v); }
        Rec& dbl(double v) { return u8(KCTDump::TagDouble).raw(&v, 8); }
        Rec& str(const QByteArray& s) { return u8(KCTDump::TagString).i32(s.size()).bytes(s); }
        /// A string the tracer cut: its full length, then the stored bytes.
        Rec& cutStr(int32_t fullLength, const QByteArray& stored)
        {
            return u8(KCTDump::TagString).i32(-fullLength).i32(stored.size()).bytes(stored);
        }
        /// An array header; `count` key and element values follow.
        Rec& array(int32_t count) { return u8(KCTDump::TagArray).i32(count); }
        Rec& object(Ptr cls, uint32_t handle) { return u8(KCTDump::TagObject).ptr(cls).u32(handle); }
        Rec& resource(Ptr typeName, int64_t number) { return u8(KCTDump::TagResource).ptr(typeName).i64(number); }
        Rec& tag(uint8_t t) { return u8(t); }

        /// Frames the record and gives its pointer.
        Ptr end()
        {
            const uint32_t size = uint32_t(_w._records.size() - _start - 4);
            uint32_t word;
            std::memcpy(&word, _w._records.constData() + _start, 4);
            word = (word & 0xFFu) | (size << 8);
            std::memcpy(_w._records.data() + _start, &word, 4);
            return Ptr{Ptr::Record, uint64_t(_start)};
        }

    private:
        void flag(uint32_t bit)
        {
            uint32_t word;
            std::memcpy(&word, _w._records.constData() + _start, 4);
            word |= bit;
            std::memcpy(_w._records.data() + _start, &word, 4);
        }
        DumpWriter& _w;
        int _start;
    };

    explicit DumpWriter(int32_t freq = 0, uint8_t version = 6) : _freq(freq), _version(version) {}

    Rec rec(unsigned type) { return Rec(*this, type); }

    /// A zero-terminated text of the additional data (one copy per text).
    Ptr text(const QByteArray& s)
    {
        auto found = _texts.find(s);
        if (found != _texts.end())
            return Ptr{Ptr::Extra, found.value()};
        const uint64_t at = uint64_t(_extra.size());
        _extra.append(s);
        _extra.append('\0');
        _texts.insert(s, at);
        return Ptr{Ptr::Extra, at};
    }
    /// A 40-byte class entry.
    Ptr classEntry(const QByteArray& name, uint8_t type = 2)
    {
        const Ptr nameText = name.isNull() ? Ptr() : text(name);
        const uint64_t at = uint64_t(_extra.size());
        _extra.append(char(type));
        _extra.append(39, '\0');
        fixup(true, nameText, at + 8);
        return Ptr{Ptr::Extra, at};
    }
    /// A function entry: 48 bytes for user functions (type 2), else 32.
    Ptr function(const QByteArray& name, Ptr cls = Ptr(), const QByteArray& file = QByteArray(), uint32_t line = 0,
                 uint8_t type = KCTDump::UserFunction)
    {
        const Ptr nameText = name.isNull() ? Ptr() : text(name);
        const Ptr fileText = file.isNull() ? Ptr() : text(file);
        const uint64_t at = uint64_t(_extra.size());
        _extra.append(char(type));
        _extra.append(type == KCTDump::UserFunction ? 47 : 31, '\0');
        fixup(true, nameText, at + 8);
        fixup(true, cls, at + 16);
        if (type == KCTDump::UserFunction) {
            fixup(true, fileText, at + 32);
            std::memcpy(_extra.data() + at + 40, &line, 4);
        }
        return Ptr{Ptr::Extra, at};
    }

    void setFlags(unsigned flags) { _flags = flags; }
    void setReason(unsigned reason) { _reason = reason; }
    void setApi(int32_t api) { _api = api; }
    void setExitRecord(Ptr p) { _exitRecord = p; }
    /// Overrides the announced record-area length (damaged dumps).
    void setLen(uint64_t len) { _lenOverride = len; _hasLenOverride = true; }
    uint64_t base() const { return _base; }

    /// The whole dump: header, records, additional data.
    QByteArray bytes() const
    {
        const uint64_t len = uint64_t(_records.size());
        QByteArray records = _records;
        QByteArray extra = _extra;
        for (const Fixup& f : _fixups) {
            const uint64_t address = resolve(f.target, len);
            std::memcpy((f.inExtra ? extra.data() : records.data()) + f.at, &address, 8);
        }
        kovo_monitor_dump_header h{};
        std::memcpy(h.magic, "TRX", 3);
        h.version = _version;
        h.reason_flags = uint8_t((_reason & 0xF) | ((_flags & 0xF) << 4));
        h.kovo_api = _api;
        h.freq = _freq;
        h.exit_record = resolve(_exitRecord, len);
        h.data = _base;
        h.len = _hasLenOverride ? _lenOverride : len;
        h.additional_data_len = uint64_t(extra.size());
        QByteArray out(reinterpret_cast<const char*>(&h), int(sizeof h));
        return out + records + extra;
    }

private:
    struct Fixup
    {
        bool inExtra;
        uint64_t at;
        Ptr target;
    };
    template <class T>
    void put(QByteArray& into, T v)
    {
        into.append(reinterpret_cast<const char*>(&v), int(sizeof v));
    }
    void fixup(bool inExtra, Ptr p, uint64_t at)
    {
        _fixups.push_back(Fixup{inExtra, at, p});
    }
    /// A pointer field about to be appended to the record area.
    void fixup(bool inExtra, Ptr p) { fixup(inExtra, p, uint64_t(_records.size())); }
    uint64_t resolve(Ptr p, uint64_t len) const
    {
        switch (p.kind) {
        case Ptr::Extra:
            return _base + len + p.value;
        case Ptr::Record:
            return _base + p.value;
        case Ptr::Raw:
            return p.value;
        case Ptr::Null:
            break;
        }
        return 0;
    }

    int32_t _freq;
    uint8_t _version;
    unsigned _flags = KCTDump::Flag64Bit;
    unsigned _reason = 2;
    int32_t _api = 20170718;
    Ptr _exitRecord;
    uint64_t _base = 0x7f3a12340000ull;
    uint64_t _lenOverride = 0;
    bool _hasLenOverride = false;
    QByteArray _records;
    QByteArray _extra;
    QHash<QByteArray, uint64_t> _texts;
    std::vector<Fixup> _fixups;
};

/// A loaded dump as the dump reader hands it over: the header copy and the
/// record area with the additional data behind it.
struct LoadedDump
{
    explicit LoadedDump(const QByteArray& file)
    {
        std::memcpy(&header, file.constData(), sizeof header);
        area = file.mid(int(sizeof header));
    }
    const unsigned char* buf() const { return reinterpret_cast<const unsigned char*>(area.constData()); }
    kovo_monitor_dump_header header;
    QByteArray area;
};

#endif // DUMPWRITER_H
