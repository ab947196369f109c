#ifndef KCTDUMPFORMAT_H
#define KCTDUMPFORMAT_H

// The binary trace dump as the tracer writes it: a 48-byte header, the record
// area of `len` bytes and the additional data (texts, class and function
// entries) of `additional_data_len` bytes. Every integer is in the writer's
// byte order, nothing is aligned, and every pointer is the writer's address of
// a position in the dump: `data` is the address of the record area's first
// byte, 0 means none. Header-only and free of Qt, so the dump printer can use
// it without linking anything of the system.

#include <cstdint>

/// The dump file header, 48 bytes.
struct kovo_monitor_dump_header
{
    char magic[3];             ///< "TRX"
    uint8_t version;           ///< 5 (8-byte tick timestamps) or 6
    uint8_t reason_flags;      ///< reason in bits 0-3, flags in bits 4-7
    uint8_t reserved[3];
    int32_t kovo_api;          ///< engine API number of the writer
    int32_t freq;              ///< ticks per millisecond, 0 for seconds + microseconds
    uint64_t exit_record;      ///< pointer to the request's exit record, or 0
    uint64_t data;             ///< writer's address of the record area
    uint64_t len;              ///< bytes of records
    uint64_t additional_data_len; ///< bytes after the records
};
static_assert(sizeof(kovo_monitor_dump_header) == 48, "the dump header is 48 bytes");

namespace KCTDump
{
constexpr int HeaderSize = 48;
constexpr int32_t MinApi = 20000000;
constexpr int32_t MaxApi = 21009999;

// Flags nibble of the header (bits 4-7 of byte 4).
constexpr unsigned Flag64Bit = 0x1;
constexpr unsigned FlagBufferFull = 0x2;
constexpr unsigned FlagAix = 0x4;

inline unsigned reason(const kovo_monitor_dump_header& h) { return h.reason_flags & 0xFu; }
inline unsigned flags(const kovo_monitor_dump_header& h) { return (h.reason_flags >> 4) & 0xFu; }

/// Record kinds (bits 0-4 of the record word).
enum RecordType : unsigned
{
    TIME_STARTUP = 0,
    TIME_SHUTDOWN = 1,
    TIME_FUNCTION_CALL = 2,
    TIME_METHOD_CALL = 3,
    TIME_FUNCTION_RETURN = 4,
    TIME_FUNCTION_EXCEPTION = 5,
    TIME_INCLUDE_CALL = 6,
    TIME_INCLUDE_RETURN = 7,
    TIME_INCLUDE_EXCEPTION = 8,
    TIME_SAPI_WRITE_START = 9,
    TIME_SAPI_WRITE_END = 10,
    TIME_SAPI_FLUSH = 11,
    TIME_SAPI_HEADER = 12,
    TIME_SAPI_SEND_HEADERS = 13,
    TIME_SCRIPT_EXIT = 14,
    TIME_SCRIPT_ERROR = 15,
    TIME_CRASH = 16,
    TIME_USER_EVENT = 17
};
constexpr unsigned RecordTypeCount = 18;

/// One row of the record-kind table: what the kind is, and whether it opens
/// or closes a span.
struct TypeDescriptor
{
    const char* description;
    int start;
    int exit;
};

inline const TypeDescriptor& typeDescriptor(unsigned type)
{
    static const TypeDescriptor table[RecordTypeCount] = {
        {"request startup", 1, 0},  {"request shutdown", 0, 1},  {"function call", 1, 0},
        {"function call", 1, 0},    {"function return", 0, 1},   {"function exception", 0, 1},
        {"include call", 1, 0},     {"include return", 0, 1},    {"include exception", 0, 1},
        {"write start", 1, 0},      {"write end", 0, 1},         {"flush", 0, 0},
        {"header", 0, 0},           {"send headers", 0, 0},      {"exit", 0, 0},
        {"error", 0, 0},            {"crash", 0, 0},             {"user event", 0, 0},
    };
    static const TypeDescriptor unknown = {"unknown", 0, 0};
    return type < RecordTypeCount ? table[type] : unknown;
}
inline bool isStartType(unsigned type) { return typeDescriptor(type).start != 0; }
inline bool isExitType(unsigned type) { return typeDescriptor(type).exit != 0; }

// The record word.
inline unsigned recordType(uint32_t word) { return word & 0x1Fu; }
inline bool hasTimestamp(uint32_t word) { return (word & 0x20u) != 0; }
inline bool hasMemoryUsage(uint32_t word) { return (word & 0x40u) != 0; }
inline bool hasLineno(uint32_t word) { return (word & 0x80u) != 0; }
inline uint32_t dataSize(uint32_t word) { return word >> 8; }

/// Bytes of a record's timestamp: one tick count when the header has a
/// frequency, else seconds and microseconds.
inline uint32_t timestampSize(int32_t freq) { return freq != 0 ? 8 : 16; }

// Value tags (the engine's value type numbers).
constexpr uint8_t TagUndef = 0;
constexpr uint8_t TagNull = 1;
constexpr uint8_t TagFalse = 2;
constexpr uint8_t TagTrue = 3;
constexpr uint8_t TagLong = 4;
constexpr uint8_t TagDouble = 5;
constexpr uint8_t TagString = 6;
constexpr uint8_t TagArray = 7;
constexpr uint8_t TagObject = 8;
constexpr uint8_t TagResource = 9;

// Function entries of the additional data: type at 0, name pointer at 8,
// class pointer at 16, flags at 24; user functions (type 2) add the file
// pointer at 32 and the first line at 40. A class entry has its name pointer
// at 8.
constexpr uint8_t UserFunction = 2;
constexpr int FunctionEntrySize = 32;
constexpr int UserFunctionEntrySize = 48;
constexpr int FunctionNameOffset = 8;
constexpr int FunctionScopeOffset = 16;
constexpr int FunctionFlagsOffset = 24;
constexpr int FunctionFileOffset = 32;
constexpr int FunctionLineOffset = 40;
constexpr int ClassNameOffset = 8;
constexpr int ClassEntryMinSize = 16;

/// A line section: file pointer and signed 32-bit line.
constexpr uint32_t LineSectionSize = 12;
} // namespace KCTDump

#endif // KCTDUMPFORMAT_H
