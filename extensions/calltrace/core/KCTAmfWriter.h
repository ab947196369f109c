#ifndef KCTAMFWRITER_H
#define KCTAMFWRITER_H

#include "KCTDumpReader.h"

#include "kovo_var.h"

#include <cstdint>
#include <vector>

/// The byte layer of the AMF3 documents made from trace dumps: U29 integers,
/// strings through one reference table, node starts and named members, the
/// object-index bookkeeping the documents' back-references rest on, the time
/// between two records and the text of a value stored in a record.
///
/// Only three markers are ever written: integer 0x04, string 0x06 and array
/// 0x09. One writer serves one document; every primitive appends to the buffer
/// it is given, so a node's children can be encoded into their own buffer.
///
/// Stored values and addresses are read through the dump reader: a value or
/// address outside the dump fails the reader (and the caller refuses the
/// document) instead of being read past.
class KCTAmfWriter
{
public:
    static constexpr uint8_t MarkerInteger = 0x04;
    static constexpr uint8_t MarkerString = 0x06;
    static constexpr uint8_t MarkerArray = 0x09;
    /// Stored values nest at most this deep; deeper ones fail the reader.
    static constexpr int MaxValueNesting = 256;

    /// A node that has or may get children; the document's tree grows from
    /// the root, whose object index is 0.
    struct Node
    {
        Node* parent = nullptr;
        int32_t childCount = 0; ///< nodes started directly under this one
        int32_t objectId = 0;   ///< AMF3 object index of the node's array
    };

    explicit KCTAmfWriter(KCTDumpReader& reader) : _reader(reader) {}

    KCTDumpReader& reader() { return _reader; }

    /// The buffer that receives the document: a string written into it for
    /// the first time is looked up there afterwards instead of in a copy of
    /// its own. Its bytes written so far must stay as they are while the
    /// writer is used.
    void setDocument(const smart_str* document) { _document = document; }

    // Writer state.
    int32_t childCounter() const { return _childCounter; }
    int32_t objectCounter() const { return _objectCounter; }
    /// Allocates the next object index (an inline array or a reserved one).
    int32_t nextObject() { return ++_objectCounter; }
    int32_t stringCounter() const { return _stringCounter; }
    Node* currentParent() const { return _currentParent; }
    void setCurrentParent(Node* node) { _currentParent = node; }

    // Primitives.
    static void writeByte(smart_str* buf, uint8_t byte);
    /// The U29 form of the low 29 bits of `value`.
    static void writeInt(smart_str* buf, uint32_t value);
    /// A string through the reference table, without marker.
    void writeString(smart_str* buf, const char* bytes, size_t length);
    void writeString(smart_str* buf, const char* text);
    /// Member `key` with the string value `val`.
    void writeKeyValEx(smart_str* buf, const char* key, const char* val);
    void writeKeyValEx(smart_str* buf, const char* key, const char* val, size_t length);
    /// Member `key` with an integer value.
    void writeKeyInt(smart_str* buf, const char* key, uint32_t value);
    /// Starts a node under the current parent: array header and the members
    /// "o", "n" (formatted like the engine's printf) and "p". The node's
    /// members stay open for the caller, who ends them with 0x01.
    int32_t writeNodeStart(smart_str* buf, const char* format, ...) __attribute__((format(printf, 3, 4)));

    /// Appends the text of the stored value the cursor stands on and moves
    /// the cursor past it.
    void writeKvalDataString(smart_str* buf, KCTDumpReader::Cursor& c);
    /// The same text as an AMF3 string value (marker and string).
    void writeKvalType(smart_str* buf, KCTDumpReader::Cursor& c);
    /// Members "f" and "l" when `filename` is given.
    void writeFileLine(smart_str* buf, const char* filename, uint32_t lineno);
    /// Members "m", "e", "d" as the records allow; returns the duration
    /// written as "d" in microseconds, 0 when none.
    uint64_t writeNodeResources(smart_str* buf, const KCTDumpReader::Record* start, const KCTDumpReader::Record* end);

    /// Microseconds between two records, 0 when either has no timestamp or
    /// the end is absent.
    static uint64_t trx_dump_get_time(const KCTDumpReader::Record* start, const KCTDumpReader::Record* end,
                                      int32_t freq);

    /// The relocated text at a stored address: none for address 0; none with
    /// the reader failed when the text does not lie inside the dump.
    const char* text(uint64_t address, const char* what) { return _reader.text(address, what); }

private:
    void writeValueText(smart_str* buf, KCTDumpReader::Cursor& c, int nesting);
    /// The reference index of a string written before, or -1; then `slot`
    /// is the free slot where the string is to be entered.
    int32_t stringIndex(const char* bytes, size_t length, uint64_t hash, size_t& slot) const;
    const char* stringBytes(uint32_t index) const;
    void growStringTable();

    /// The string table: open addressing over a flat array of small slots,
    /// each naming an entry by its string index. A document holds about one
    /// distinct string per call, so the table grows with the dump: its
    /// memory and the cache misses of its probes are what a lookup costs.
    struct StringSlot
    {
        uint32_t hash = 0;  ///< low half of the string's hash: its position
        int32_t index = -1; ///< -1: empty
    };
    /// Where the bytes of a string are: in the document, where it was first
    /// written, or (written into another buffer) in a copy of their own.
    struct StringEntry
    {
        uint64_t at;
        uint32_t length;
        bool inDocument;
    };

    KCTDumpReader& _reader;
    const smart_str* _document = nullptr;
    int32_t _childCounter = 0;
    int32_t _objectCounter = 0;
    int32_t _stringCounter = 0;
    Node* _currentParent = nullptr;
    std::vector<StringSlot> _stringSlots;
    std::vector<StringEntry> _strings;
    std::vector<char> _stringCopies;
};

#endif // KCTAMFWRITER_H
