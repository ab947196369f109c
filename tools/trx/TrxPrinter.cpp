/*
 * Turns the records of a loaded dump into text, building each line in `_line` before endLine()
 * writes or drops it. printListing() walks the record area twice: the first pass checks the
 * framing and pairs closing records with opening ones, the second builds the lines. recordText()
 * formats one record by its type, passing calls to callText() and recorded values to value(),
 * which calls itself for arrays. Damage is noted in `_reader` while the helpers carry on with
 * fallback text, so failed() has to be tested before a line is released. Origin marks live in the
 * dump buffer, so printers that share a buffer share the marks.
 */
#include "TrxPrinter.h"

#include <cinttypes>
#include <cstdarg>

using namespace KCTDump;

namespace
{
// Values nest only as deep as the tracer expanded arrays; far deeper nesting
// is a damaged dump, refused before it can exhaust the stack.
constexpr int MaxValueNesting = 1000;
// The mark of a function whose origin was printed: the top bit of its flags.
constexpr uint32_t OriginPrinted = 0x80000000u;
} // namespace

// The header is held by reference and the buffer by pointer, so both must outlive the printer,
// which frees neither. `_reader` works on the same bytes, and that lets callText() turn an address
// from the reader into a writable one in `_buffer`.
TrxPrinter::TrxPrinter(const kovo_monitor_dump_header& header, unsigned char* buffer, const Settings& settings)
    : _header(header), _buffer(buffer), _settings(settings),
      _reader(buffer, header.len, header.additional_data_len, header.data, header.freq)
{
}

void TrxPrinter::append(const char* format, ...)
{
    char small[256];
    va_list args;
    va_start(args, format);
    va_list copy;
    // vsnprintf() uses up its argument list, so the second attempt with a larger buffer needs this
    // copy.
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(copy);
        return;
    }
    // The count leaves out the terminating zero: 255 characters still fit in `small`, 256 take the
    // other branch.
    if (size_t(n) < sizeof small) {
        _line.append(small, size_t(n));
    } else {
        std::string big(size_t(n) + 1, '\0');
        std::vsnprintf(&big[0], big.size(), format, copy);
        _line.append(big.data(), size_t(n));
    }
    va_end(copy);
}

void TrxPrinter::endLine(std::FILE* out, bool print)
{
    // A line below the depth limit is built like the others and dropped only here, so its record
    // has been checked all the same.
    if (out && print)
        std::fwrite(_line.data(), 1, _line.size(), out);
    _line.clear();
}

const char* TrxPrinter::text(uint64_t pointer, const char* what)
{
    // The fallback keeps a null pointer away from the callers' %s formats. It looks the same for
    // an absent text and a damaged one, so callers need failed() to tell them apart.
    const char* t = _reader.text(pointer, what);
    return t ? t : "(null)";
}

bool TrxPrinter::printListing(std::FILE* out)
{
    // A run without a stream must not mark anything: an origin marked while checking would be
    // missing from the real listing made from the same buffer.
    _marking = out != nullptr;
    _pairs.clear();
    const uint64_t len = _header.len;

    // Each closing record is entered under the opening record it names.
    for (uint64_t offset = 0; offset < len;) {
        Record r;
        _recordOffset = offset;
        if (!_reader.record(offset, r))
            return false;
        // The payload of a closing record begins with an eight-byte pointer to its opening record,
        // hence the size test before the load. A pointer that leads nowhere in the record area
        // makes no pair, and the span is then treated as one that never closed.
        if (isExitType(r.type) && r.payloadSize >= 8) {
            uint64_t opening = 0;
            if (_reader.offsetOf(KCTDumpReader::load<uint64_t>(r.payload), opening) && opening < len)
                _pairs[opening] = offset;
        }
        offset = r.next;
    }

    Record exitRecord;
    bool hasExitRecord = false;
    // This record closes the spans that have no closing record of their own, for instance calls
    // still running when the script stopped. With zero in the header there is none, and such spans
    // are listed without a duration.
    if (_header.exit_record != 0) {
        uint64_t at = 0;
        _recordOffset = 0;
        if (!_reader.offsetOf(_header.exit_record, at) || at >= len) {
            _reader.fail("exit record pointer outside the record area");
            return false;
        }
        _recordOffset = at;
        if (!_reader.record(at, exitRecord))
            return false;
        hasExitRecord = true;
    }

    long indent = 0;
    for (uint64_t offset = 0; offset < len;) {
        Record r;
        _recordOffset = offset;
        _reader.record(offset, r); // framed by the first pass
        offset = r.next;
        // A script exit ends whatever spans are still open, so the indentation goes back to the
        // left edge at once.
        if (r.type == TIME_SCRIPT_EXIT)
            indent = 0;
        // Closing records get no line here, they only step the indentation back. The test against
        // zero keeps the indentation from going negative when there are more closing records than
        // opening ones.
        if (isExitType(r.type)) {
            if (indent > 0)
                indent -= 4;
            continue;
        }
        // Each level is four blanks wide. With a maximum depth of 2, lines at indentation 0 and 4
        // are printed (levels 0 and 1), while 8 gives level 2 and is dropped.
        const bool print = _settings.maxDepth <= 0 || indent / 4 < _settings.maxDepth;
        _line.assign(size_t(indent), ' ');

        Record closing;
        bool hasClosing = false;
        if (isStartType(r.type)) {
            indent += 4;
            const auto found = _pairs.find(r.offset);
            if (found != _pairs.end()) {
                hasClosing = _reader.record(found->second, closing);
            } else if (hasExitRecord) {
                closing = exitRecord;
                hasClosing = true;
            }
        }
        // A line that will be dropped must not use up the origin of its function. Marking is off
        // for it, so the origin appears at the first call that is really printed.
        const bool saved = _marking;
        _marking = saved && print;
        recordText(r);
        // A script exit used as the closing record lends the span its time and memory only; its
        // text would otherwise be repeated on every span left open.
        if (hasClosing && closing.type != TIME_SCRIPT_EXIT) {
            _recordOffset = closing.offset;
            recordText(closing);
            _recordOffset = r.offset;
        }
        _marking = saved;
        // Tested before endLine(), so a line with damaged content is never written.
        if (_reader.failed())
            return false;

        // The time the span took: the closing record's time less the opening
        // one's (both are readings of a clock that started long before).
        if (hasClosing && r.timestamp && closing.timestamp)
            append(" [%" PRId64 " us]", int64_t(_reader.timestampMicros(closing) - _reader.timestampMicros(r)));
        const int64_t a = int64_t(KCTDumpReader::memory(r));
        // Both readings give "mem:1000->2000", and an opening reading alone gives "mem:1000". When
        // only the closing record has one, nothing is printed, as there is no starting point to
        // compare with.
        if (hasClosing && closing.memory) {
            const int64_t b = int64_t(KCTDumpReader::memory(closing));
            if (a != 0 && b != 0)
                append(" mem:%" PRId64 "->%" PRId64, a, b);
            else if (a != 0)
                append(" mem:%" PRId64, a);
        } else if (a != 0) {
            append(" mem:%" PRId64, a);
        }
        _line += '\n';
        endLine(out, print);
    }
    if (flags(_header) & FlagBufferFull) {
        _line = "Dump truncated due to buffer size limit!\n";
        endLine(out, true);
    }
    return true;
}

bool TrxPrinter::printSummary(std::FILE* out)
{
    _recordOffset = 0;
    // An empty dump, or one whose first record is not a startup record, has no summary and still
    // counts as undamaged.
    if (_header.len == 0)
        return true;
    Record r;
    if (!_reader.record(0, r))
        return false;
    if (r.type != TIME_STARTUP)
        return true;
    Cursor c = _reader.payload(r);
    // The three pointers are optional from the end backwards: a payload of 16 bytes yields request
    // and URL, and the host stays 0 and is left out.
    const uint64_t request = c.remaining() >= 8 ? c.u64("startup record cut") : 0;
    const uint64_t url = c.remaining() >= 8 ? c.u64("startup record cut") : 0;
    const uint64_t host = c.remaining() >= 8 ? c.u64("startup record cut") : 0;
    append("Dump %s %" PRIu64 " %" PRIu64 " %u\n", text(request, "request text outside the dump"), _header.len,
           _header.additional_data_len, reason(_header));
    if (url)
        append("URL: %s\n", text(url, "URL outside the dump"));
    if (host)
        append("Host: %s\n", text(host, "host text outside the dump"));
    // All lines of the summary are gathered in `_line` first, so a bad pointer in any of them
    // leaves the output untouched.
    if (_reader.failed())
        return false;
    endLine(out, true);
    return true;
}

void TrxPrinter::location(const char* file, int32_t line)
{
    append(" [%s:%d]", file, line);
}

// Appends to the current line without ending it, so a closing record can follow its opening record
// on the same line. Fields are read strictly in payload order, even those printed later or not at
// all, because the cursor only moves forward.
void TrxPrinter::recordText(const Record& r)
{
    Cursor c = _reader.payload(r);
    switch (r.type) {
    case TIME_STARTUP: {
        const uint64_t request = c.remaining() >= 8 ? c.u64("startup record cut") : 0;
        const uint64_t url = c.remaining() >= 8 ? c.u64("startup record cut") : 0;
        const uint64_t host = c.remaining() >= 8 ? c.u64("startup record cut") : 0;
        if (request)
            append("REQUEST %s", text(request, "request text outside the dump"));
        else
            append("REQUEST");
        if (url)
            append(" url %s", text(url, "URL outside the dump"));
        if (host)
            append(" host %s", text(host, "host text outside the dump"));
        break;
    }
    case TIME_SHUTDOWN:
    case TIME_INCLUDE_RETURN:
    case TIME_SAPI_WRITE_END:
        break;
    case TIME_FUNCTION_CALL:
    case TIME_METHOD_CALL:
        callText(r);
        break;
    case TIME_FUNCTION_RETURN:
        // The first eight bytes are the pointer to the opening record, already used for pairing. A
        // value is there only if the payload goes on after them.
        if (r.payloadSize > 8) {
            c.take(8, "return record cut");
            append(" -> ");
            value(c);
        }
        break;
    case TIME_FUNCTION_EXCEPTION:
    case TIME_INCLUDE_EXCEPTION:
        if (r.payloadSize > 8) {
            c.take(8, "exception record cut");
            append(" THROWS ");
            value(c);
        }
        break;
    case TIME_INCLUDE_CALL: {
        const char* file = nullptr;
        int32_t line = 0;
        // The location comes before the path in the payload but after it in the text, so it is
        // read now and kept.
        if (hasLineno(r.word)) {
            file = text(c.u64("include record cut inside its location"), "including file outside the dump");
            line = c.i32("include record cut inside its location");
        }
        append("INCLUDE %s", text(c.u64("include record without path pointer"), "included path outside the dump"));
        if (_settings.locations && file)
            location(file, line);
        break;
    }
    case TIME_SAPI_WRITE_START: {
        const char* file = nullptr;
        int32_t line = 0;
        if (hasLineno(r.word)) {
            file = text(c.u64("write record cut inside its location"), "output file outside the dump");
            line = c.i32("write record cut inside its location");
        }
        const int32_t length = c.i32("write record without its length field");
        // The number comes from the record's length field, the text from whatever bytes follow it,
        // so the two need not agree.
        append("WRITE(%d): ", length);
        const uint64_t stored = c.remaining();
        quoted(c.take(stored, "write record cut"), stored);
        if (_settings.locations && file)
            location(file, line);
        break;
    }
    case TIME_SAPI_HEADER: {
        const uint8_t replace = c.u8("header record without its operation byte");
        append("HEADER %s", replace ? "REPLACE " : "");
        const uint64_t stored = c.remaining();
        quoted(c.take(stored, "header record cut"), stored);
        break;
    }
    case TIME_SAPI_SEND_HEADERS:
        append("SEND_HEADERS ");
        if (r.payloadSize > 0)
            quoted(r.payload, r.payloadSize);
        break;
    case TIME_SCRIPT_EXIT:
        append("EXIT");
        break;
    case TIME_SCRIPT_ERROR: {
        const char* file = nullptr;
        int32_t line = 0;
        if (hasLineno(r.word)) {
            file = text(c.u64("error record cut inside its location"), "error file outside the dump");
            line = c.i32("error record cut inside its location");
        }
        const int32_t type = c.i32("error record without its error type");
        // After a failed read the cursor can't be relied on for the search below.
        if (_reader.failed())
            break;
        // The message is printed with %s, which reads up to a zero byte. That byte has to lie
        // inside this record, or the output would run on into the next one.
        if (!std::memchr(c.pos(), 0, size_t(c.remaining()))) {
            _reader.fail("error message not terminated inside its record");
            break;
        }
        append("ERROR [%d] %s", type, reinterpret_cast<const char*>(c.pos()));
        // Unlike the other records, an error shows its location whether or not locations were
        // asked for.
        if (file)
            location(file, line);
        break;
    }
    case TIME_CRASH:
        append("CRASH!");
        break;
    case TIME_USER_EVENT:
        c.take(8, "event record without its name pointer");
        append("USER_EVENT(%d):", c.i32("event record without its number"));
        break;
    default:
        append("?(%u)", r.type);
        break;
    }
}

void TrxPrinter::callText(const Record& r)
{
    Cursor c = _reader.payload(r);
    const uint64_t pointer = c.u64("call record without function pointer");
    // A null pointer is accepted and printed as a function named "(null)"; only a pointer that
    // leads outside the dump counts as damage.
    const unsigned char* entry = pointer ? _reader.resolve(pointer, FunctionEntrySize, "function entry outside the dump")
                                         : nullptr;
    if (_reader.failed())
        return;
    const bool user = entry && entry[0] == UserFunction;
    // The file, first line and flags are read only from user functions, so their entry is checked
    // again at its own size before those fields are touched.
    if (user && !_reader.resolve(pointer, UserFunctionEntrySize, "function entry outside the dump"))
        return;
    const char* name = entry ? text(KCTDumpReader::load<uint64_t>(entry + FunctionNameOffset), "function name outside the dump")
                             : "(null)";
    const uint64_t scope = entry ? KCTDumpReader::load<uint64_t>(entry + FunctionScopeOffset) : 0;
    if (scope) {
        const unsigned char* cls = _reader.resolve(scope, ClassEntryMinSize, "class entry outside the dump");
        if (!cls)
            return;
        append("%s::%s(", text(KCTDumpReader::load<uint64_t>(cls + ClassNameOffset), "class name outside the dump"), name);
    } else {
        append("%s(", name);
    }

    int32_t line = 0;
    if (hasLineno(r.word)) {
        // These eight bytes and the line number must be stepped over even when locations are off,
        // otherwise $this and the arguments would be read from the wrong place.
        c.take(8, "call record cut inside its location");
        line = c.i32("call record cut inside its location");
    }
    // $this and the arguments are there only when the tracer recorded them.
    if (r.type == TIME_METHOD_CALL && !c.atEnd()) {
        append("this=");
        value(c);
        append("|");
    }
    if (!c.atEnd()) {
        const int32_t count = c.i32("call record cut inside its argument count");
        // A damaged, huge count does no harm: each value takes at least one byte, so the loop ends
        // at the first read past the payload. A negative count prints no arguments.
        for (int32_t i = 0; i < count && !_reader.failed(); ++i) {
            if (i > 0)
                append(", ");
            value(c);
        }
    }
    append(")");
    if (_reader.failed())
        return;

    // Only user functions carry a file and a first line.
    const char* file = user ? text(KCTDumpReader::load<uint64_t>(entry + FunctionFileOffset), "function file outside the dump")
                            : "(null)";
    if (_settings.locations && hasLineno(r.word))
        location(file, line);
    if (_settings.origins && user) {
        // `entry` is read-only, so its distance from the start of the record area is applied to
        // `_buffer` to reach the same bytes for writing. The mark sits in the function's entry,
        // which is why later calls of that function show no origin.
        unsigned char* flagsAt = _buffer + (entry - _reader.area()) + FunctionFlagsOffset;
        uint32_t fnFlags = KCTDumpReader::load<uint32_t>(flagsAt);
        if (!(fnFlags & OriginPrinted)) {
            append(" ORIGIN[%s:%u]", file, KCTDumpReader::load<uint32_t>(entry + FunctionLineOffset));
            if (_marking) {
                fnFlags |= OriginPrinted;
                std::memcpy(flagsAt, &fnFlags, 4);
            }
        }
    }
}

void TrxPrinter::value(Cursor& c, int nesting)
{
    if (nesting > MaxValueNesting) {
        _reader.fail("values nest too deeply");
        return;
    }
    const uint8_t tag = c.u8("value cut before its type");
    if (_reader.failed())
        return;
    switch (tag) {
    case TagNull:
        append("null");
        break;
    case TagFalse:
    case TagTrue:
        // The byte after the tag decides between true and false, not the tag, and it has to be
        // consumed in either case.
        append("%s", c.u8("boolean value cut") ? "true" : "false");
        break;
    case TagLong:
        append("%" PRId64, c.i64("integer value cut"));
        break;
    case TagDouble:
        // Eight significant digits are printed, so 0.1234567891 becomes 0.12345679.
        append("%.*G", 8, c.f64("double value cut"));
        break;
    case TagString: {
        const int32_t length = c.i32("string value cut");
        int64_t stored = length;
        // A negative length marks a string that was cut when recorded: its size is the true
        // length, and the stored length follows. For -5000 and then 100, the output is
        // string(5000) and 100 quoted bytes. Widening to 64 bits before the negation keeps the
        // smallest 32-bit number from overflowing.
        if (length < 0) {
            stored = c.i32("cut string value without stored length");
            append("string(%" PRId64 ") ", -int64_t(length));
        }
        const uint64_t n = stored > 0 ? uint64_t(stored) : 0;
        quoted(c.take(n, "string value cut"), n);
        break;
    }
    case TagArray: {
        const int32_t count = c.i32("array value cut");
        // A count of -1 stands for an array whose elements were not recorded, so nothing follows
        // it. An empty array has count 0 and prints as "array()".
        if (count == -1) {
            append("array(...)");
            break;
        }
        append("array(");
        for (int32_t i = 0; i < count && !_reader.failed(); ++i) {
            if (i > 0)
                append(", ");
            // Key and element are both complete tagged values, so each round reads two of them,
            // one level deeper.
            value(c, nesting + 1);
            append(" => ");
            value(c, nesting + 1);
        }
        append(")");
        break;
    }
    case TagObject: {
        const uint64_t cls = c.u64("object value cut");
        const int32_t handle = c.i32("object value cut");
        // "Unknown" is printed for an object without a class pointer, while a pointer that can't
        // be resolved gives "(null)" and marks the dump as damaged.
        const char* name = "Unknown";
        if (cls) {
            const unsigned char* entry = _reader.resolve(cls, ClassEntryMinSize, "class entry outside the dump");
            name = entry ? text(KCTDumpReader::load<uint64_t>(entry + ClassNameOffset), "class name outside the dump")
                         : "(null)";
        }
        append("object(%s#%d)", name, handle);
        break;
    }
    case TagResource: {
        const uint64_t typeName = c.u64("resource value cut");
        const int64_t number = c.i64("resource value cut");
        append("resource(%s#%" PRId64 ")", typeName ? text(typeName, "resource type outside the dump") : "Unknown",
               number);
        break;
    }
    default:
        append("type(%d)", int(tag));
        break;
    }
}

// Escapes line breaks and other control characters so that a record stays on one line. A null
// `bytes`, as after a failed take(), prints an empty pair of quotes.
void TrxPrinter::quoted(const unsigned char* bytes, uint64_t length)
{
    _line += '"';
    for (uint64_t i = 0; bytes && i < length; ++i) {
        const unsigned char ch = bytes[i];
        switch (ch) {
        case '\\':
            _line += "\\\\";
            break;
        case '\n':
            _line += "\\n";
            break;
        case '\r':
            _line += "\\r";
            break;
        case '\t':
            _line += "\\t";
            break;
        case '"':
            _line += "\\\"";
            break;
        default:
            // Three octal digits keep the escape apart from digits that follow: byte 1 gives \001,
            // byte 27 gives \033. Bytes from 128 up pass unchanged, so UTF-8 text stays readable.
            if (ch < 32)
                append("\\%03o", unsigned(ch));
            else
                _line += char(ch);
        }
    }
    _line += '"';
}
