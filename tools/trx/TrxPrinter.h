#ifndef TRXPRINTER_H
#define TRXPRINTER_H

#include "KCTDumpReader.h"

#include <cstdio>
#include <string>
#include <unordered_map>

/// Prints a loaded trace dump as text: the indented listing (one line per
/// record of interest, a span's closing record on its opening record's line)
/// or the summary of its first record.
///
/// Every read is bounds-checked: a dump whose records, pointers or values lead
/// outside the loaded buffer is reported damaged. Printing to no stream checks
/// the whole dump without output, so a damaged dump can be refused before a
/// single line is written.
class TrxPrinter
{
public:
    struct Settings
    {
        bool locations = false; ///< source locations of calls, includes and writes
        bool origins = false;   ///< where each user function is defined, at its first call
        long maxDepth = 0;      ///< nesting levels printed; 0 prints all
    };

    /// `buffer` holds the record area and the additional data; the origin
    /// marks are set in it.
    TrxPrinter(const kovo_monitor_dump_header& header, unsigned char* buffer, const Settings& settings);

    /// The listing; false when the dump is damaged (see error()).
    bool printListing(std::FILE* out);
    /// The summary of the first record; false when the dump is damaged.
    bool printSummary(std::FILE* out);

    /// Why the dump was refused, and the offset of the record concerned.
    const char* error() const { return _reader.error(); }
    uint64_t errorOffset() const { return _recordOffset; }

private:
    using Record = KCTDumpReader::Record;
    using Cursor = KCTDumpReader::Cursor;

    void recordText(const Record& r);
    void callText(const Record& r);
    void value(Cursor& c, int nesting = 0);
    void quoted(const unsigned char* bytes, uint64_t length);
    void location(const char* file, int32_t line);
    /// A text of the dump, "(null)" for none.
    const char* text(uint64_t pointer, const char* what);
    void append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void endLine(std::FILE* out, bool print);

    const kovo_monitor_dump_header& _header;
    unsigned char* _buffer;
    Settings _settings;
    KCTDumpReader _reader;
    std::unordered_map<uint64_t, uint64_t> _pairs; ///< opening record offset -> closing record offset
    std::string _line;
    bool _marking = false; ///< set origin marks (only when printing for real)
    uint64_t _recordOffset = 0;
};

#endif // TRXPRINTER_H
