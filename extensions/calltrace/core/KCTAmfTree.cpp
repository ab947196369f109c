#include "KCTAmfTree.h"

#include "KCTAmfWriter.h"
#include "KCTHugePages.h"

#include "kovo_alloc.h"
#include "kovo_string.h"

#include <cstdarg>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
using Record = KCTDumpReader::Record;
using Cursor = KCTDumpReader::Cursor;

/// Calls beyond this many arguments were recorded without them.
constexpr int32_t MaxArguments = 50;
/// The top-level count is patched in as one U29 byte.
constexpr int32_t MaxTopLevelNodes = 63;

/// Makes room for `room` more bytes in `buf`, growing it as appending would,
/// and asks for huge pages over a large buffer before its new pages are
/// touched: the document of a large dump is as large as the dump.
void reserve(smart_str* buf, size_t room)
{
    const size_t length = smart_str_get_len(buf);
    if (buf->s && buf->a - length >= room)
        return;
    size_t capacity = buf->a + buf->a / 2;
    if (capacity < length + room)
        capacity = length + room;
    if (!buf->s) {
        buf->s = kovo_string_alloc(capacity, 0);
    } else {
        buf->s = kovo_string_realloc(buf->s, capacity, 0);
    }
    buf->s->len = length;
    buf->a = capacity;
    KCTHugePages::advise(buf->s->val, capacity);
}

struct FunctionStats;

/// A node that can have children: the request, calls, includes and writes.
/// Only open nodes are kept: what the function table needs of a call is
/// added to its function's figures when the call closes.
struct TreeNode : KCTAmfWriter::Node
{
    const Record* start = nullptr; ///< startRecord once opened
    const Record* end = nullptr;   ///< endRecord once closed, none without one
    Record startRecord;
    Record endRecord;
    size_t header = 0;                 ///< its entry in the header list
    uint64_t ownDiscount = 0;          ///< durations of the child tree nodes
    bool wantResource = false;
    FunctionStats* stats = nullptr;
    /// For a call: no enclosing call of the same function, so that recursive
    /// calls are not counted twice in the function's total.
    bool outermost = false;
};

struct FunctionStats
{
    int32_t funcno = 0; ///< functions known before this one
    std::string name;
    std::string source;
    std::vector<int32_t> calls; ///< object indexes of its calls, in order
    int32_t count = 0;
    int32_t open = 0; ///< calls of this function now open
    // Of its closed calls (wrapping sums, as the document's 29 bits do):
    uint64_t total = 0;  ///< time of the outermost calls
    uint64_t own = 0;    ///< time less that of their child nodes
    uint64_t memory = 0; ///< memory growth
};

class AmfTree
{
public:
    AmfTree(KCTDumpReader& reader, const kovo_monitor_dump_header& dump) : _reader(reader), _dump(dump), _w(reader)
    {
        _w.setDocument(&_out);
    }

    ~AmfTree()
    {
        smart_str_free(&_out);
        smart_str_free(&_headers);
    }

    /// Appends the document to `out`; false, with `out` untouched, when the
    /// dump is damaged.
    bool build(smart_str* out)
    {
        if (!buildDocument())
            return false;
        assemble();
        if (!out->s) {
            *out = _out; // handed over whole: the document is not copied again
            _out = {nullptr, 0};
        } else {
            smart_str_append(out, _out.s);
        }
        return true;
    }

private:
    bool buildDocument()
    {
        smart_str* doc = &_out;
        // The document is about as large as the records: taken at once.
        reserve(doc, size_t(_reader.recordsLength() / 8 * 9) + 256);
        _w.setCurrentParent(&_root);
        KCTAmfWriter::writeByte(doc, KCTAmfWriter::MarkerArray);
        KCTAmfWriter::writeInt(doc, (4u << 1) | 1u);
        KCTAmfWriter::writeByte(doc, 0x01);
        _w.nextObject(); // the top-level list
        KCTAmfWriter::writeByte(doc, KCTAmfWriter::MarkerArray);
        KCTAmfWriter::writeByte(doc, 0x01); // placeholder of the top-level count
        KCTAmfWriter::writeByte(doc, 0x01);

        if (_dump.exit_record != 0) {
            uint64_t offset = 0;
            if (!_reader.offsetOf(_dump.exit_record, offset) || offset >= _reader.recordsLength() ||
                !_reader.record(offset, _exit)) {
                _reader.fail("exit record outside the record area");
                return false;
            }
            _hasExit = true;
        }

        // A node keeps copies of its own records; the others are done with
        // once handled.
        for (uint64_t offset = 0; offset < _reader.recordsLength() && !_reader.failed();) {
            Record r;
            if (!_reader.record(offset, r))
                return false;
            offset = r.next;
            reserve(&_out, RecordRoom);
            handle(r);
        }
        if (_reader.failed())
            return false;

        // Nodes left open close with the exit record; the truncation node
        // follows them, so that it stays a top-level node of its own.
        while (current() != &_root)
            closeAndTerminate(exitRecord());
        if (KCTDump::flags(_dump) & KCTDump::FlagBufferFull) {
            _w.writeNodeStart(doc, "Dump truncated due to buffer size limit!");
            KCTAmfWriter::writeByte(doc, 0x01);
        }
        if (_root.childCount > MaxTopLevelNodes) {
            _reader.fail("more top-level nodes than the document can count");
            return false;
        }
        doc->s->val[4] = char((_root.childCount << 1) | 1);

        _w.nextObject();
        KCTAmfWriter::writeByte(doc, KCTAmfWriter::MarkerArray);
        KCTAmfWriter::writeInt(doc, (uint32_t(_functions.size()) << 1) | 1u);
        KCTAmfWriter::writeByte(doc, 0x01);
        for (const FunctionStats& f : _functions)
            writeFunction(doc, f);

        _w.nextObject();
        KCTAmfWriter::writeByte(doc, KCTAmfWriter::MarkerArray);
        KCTAmfWriter::writeInt(doc, (uint32_t(_eventOrder.size()) << 1) | 1u);
        KCTAmfWriter::writeByte(doc, 0x01);
        for (int32_t number : _eventOrder) {
            KCTAmfWriter::writeByte(doc, KCTAmfWriter::MarkerArray);
            KCTAmfWriter::writeInt(doc, uint32_t(_events[number]) << 1);
        }
        KCTAmfWriter::writeByte(doc, KCTAmfWriter::MarkerInteger);
        KCTAmfWriter::writeByte(doc, 0x00);
        return !_reader.failed();
    }

    /// Puts each node's children header in its place: the bytes after it
    /// move up by the headers before them, each byte once, from the end.
    void assemble()
    {
        const size_t written = smart_str_get_len(&_out);
        const size_t headers = smart_str_get_len(&_headers);
        if (headers == 0)
            return;
        reserve(&_out, headers);
        smart_str_appendl(&_out, _headers.s->val, headers); // the room, overwritten below
        char* bytes = _out.s->val;
        size_t from = written;
        size_t to = written + headers;
        for (auto h = _headerList.rbegin(); h != _headerList.rend(); ++h) {
            const size_t tail = from - h->at;
            to -= tail;
            std::memmove(bytes + to, bytes + h->at, tail);
            to -= h->length;
            std::memcpy(bytes + to, _headers.s->val + h->offset, h->length);
            from = h->at;
        }
    }

    TreeNode* current() const { return static_cast<TreeNode*>(_w.currentParent()); }
    /// Every write goes to the end of the one document buffer: whatever is
    /// written goes to the current node, in document order, except the
    /// header of a node's children list, which is known only when the node
    /// closes and is put in its place at the end.
    smart_str* currentBuf() const { return &const_cast<AmfTree*>(this)->_out; }
    const Record* exitRecord() const { return _hasExit ? &_exit : nullptr; }

    const char* text(uint64_t address, const char* what) { return address ? _w.text(address, what) : nullptr; }

    void handle(const Record& r)
    {
        Cursor c = _reader.payload(r);
        switch (r.type) {
        case KCTDump::TIME_STARTUP:
            startup(r, c);
            break;
        case KCTDump::TIME_FUNCTION_CALL:
        case KCTDump::TIME_METHOD_CALL:
            call(r, c);
            break;
        case KCTDump::TIME_FUNCTION_RETURN:
        case KCTDump::TIME_FUNCTION_EXCEPTION:
            callEnd(r, c);
            break;
        case KCTDump::TIME_INCLUDE_CALL:
            include(r, c);
            break;
        case KCTDump::TIME_INCLUDE_EXCEPTION:
            if (current() == &_root)
                break;
            if (r.payloadSize > 8) {
                c.take(8, "include exception cut");
                _w.writeNodeStart(currentBuf(), "THROWS ");
                _w.writeKeyValEx(currentBuf(), "t", "x");
                valueMember(currentBuf(), c);
                KCTAmfWriter::writeByte(currentBuf(), 0x01);
            }
            closeAndTerminate(&r);
            break;
        case KCTDump::TIME_INCLUDE_RETURN:
        case KCTDump::TIME_SAPI_WRITE_END:
            // A closing record with nothing open never closes the root.
            if (current() != &_root)
                closeAndTerminate(&r);
            break;
        case KCTDump::TIME_SAPI_WRITE_START:
            write(r, c);
            break;
        case KCTDump::TIME_SAPI_HEADER: {
            const uint8_t op = c.u8("header operation cut");
            const uint64_t length = c.remaining();
            const unsigned char* bytes = c.take(length, "header cut");
            if (_reader.failed())
                break;
            leaf("h", "HEADER%s %.*s", op == 0 ? " REPLACE" : "", int(length), reinterpret_cast<const char*>(bytes));
            break;
        }
        case KCTDump::TIME_SAPI_SEND_HEADERS:
            _w.writeNodeStart(currentBuf(), "SEND_HEADERS ");
            _w.writeKeyValEx(currentBuf(), "t", "H");
            if (r.payloadSize > 0)
                _w.writeKeyValEx(currentBuf(), "z", reinterpret_cast<const char*>(r.payload), r.payloadSize);
            KCTAmfWriter::writeByte(currentBuf(), 0x01);
            break;
        case KCTDump::TIME_SCRIPT_ERROR:
            error(r, c);
            break;
        case KCTDump::TIME_USER_EVENT: {
            c.take(8, "user event cut");
            const int32_t number = c.i32("user event cut");
            if (_reader.failed())
                break;
            const int32_t id = leaf("u", "USER_EVENT(%d)", number);
            if (_events.emplace(number, id).second)
                _eventOrder.push_back(number);
            else
                _events[number] = id; // the latest node, at the first one's place
            break;
        }
        case KCTDump::TIME_SHUTDOWN:
            closeAll(&r);
            break;
        case KCTDump::TIME_SCRIPT_EXIT:
            leaf("e", "EXIT");
            while (current() != &_root && current()->parent != &_root)
                closeAndTerminate(exitRecord());
            break;
        case KCTDump::TIME_CRASH:
            _w.writeNodeStart(currentBuf(), "CRASH!");
            KCTAmfWriter::writeByte(currentBuf(), 0x01);
            closeAll(&r);
            break;
        default: // flushes and unknown kinds
            break;
        }
    }

    /// A leaf of kind `kind` under the current node; its object index.
    int32_t leaf(const char* kind, const char* format, ...) __attribute__((format(printf, 3, 4)))
    {
        char* name = nullptr;
        va_list args;
        va_start(args, format);
        kovo_vspprintf(&name, 0, format, args);
        va_end(args);
        const int32_t id = _w.writeNodeStart(currentBuf(), "%s", name);
        efree(name);
        _w.writeKeyValEx(currentBuf(), "t", kind);
        KCTAmfWriter::writeByte(currentBuf(), 0x01);
        return id;
    }

    /// Opens a tree node whose start members are written.
    TreeNode* open(const Record& r, int32_t objectId)
    {
        _nodes.emplace_back();
        TreeNode* node = &_nodes.back();
        node->startRecord = r;
        node->start = &node->startRecord;
        node->objectId = objectId;
        node->parent = current();
        node->wantResource = true;
        node->header = _headerList.size();
        _headerList.push_back({smart_str_get_len(&_out), 0, 0});
        reserve(&_headers, RecordRoom);
        _w.nextObject(); // the node's "children" list
        _w.setCurrentParent(node);
        return node;
    }

    /// Closes the current node with `end`: the header of its children list
    /// (put before them when the document is assembled), then its resources.
    void close(const Record* end)
    {
        TreeNode* node = current();
        TreeNode* parent = static_cast<TreeNode*>(node->parent);
        if (end) {
            node->endRecord = *end;
            node->end = &node->endRecord;
        }
        end = node->end;
        Header& header = _headerList[node->header];
        header.offset = smart_str_get_len(&_headers);
        _w.writeString(&_headers, "children");
        KCTAmfWriter::writeByte(&_headers, KCTAmfWriter::MarkerArray);
        KCTAmfWriter::writeInt(&_headers, (uint32_t(node->childCount) << 1) | 1u);
        KCTAmfWriter::writeByte(&_headers, 0x01);
        header.length = smart_str_get_len(&_headers) - header.offset;
        _w.setCurrentParent(parent);
        if (node->wantResource && node->start)
            parent->ownDiscount += _w.writeNodeResources(currentBuf(), node->start, end);
        if (FunctionStats* f = node->stats) {
            --f->open;
            const uint64_t duration = KCTAmfWriter::trx_dump_get_time(node->start, end, _reader.freq());
            if (node->outermost)
                f->total += duration;
            if (duration != 0)
                f->own += duration - node->ownDiscount;
            const uint64_t startMemory = KCTDumpReader::memory(*node->start);
            const uint64_t endMemory = end ? KCTDumpReader::memory(*end) : 0;
            if (startMemory != 0 && endMemory != 0)
                f->memory += endMemory - startMemory;
        }
        _nodes.pop_back(); // the current node is always the last one opened
    }
    void closeAndTerminate(const Record* end)
    {
        close(end);
        KCTAmfWriter::writeByte(currentBuf(), 0x01);
    }
    /// Shutdown and crash: every open node closes, the top-level one with
    /// `end`, the ones inside it with the exit record.
    void closeAll(const Record* end)
    {
        while (current() != &_root) {
            if (current()->parent == &_root) {
                closeAndTerminate(end);
                break;
            }
            closeAndTerminate(exitRecord());
        }
    }

    void startup(const Record& r, Cursor& c)
    {
        const uint64_t finalUrl = c.u64("startup record cut");
        const uint64_t originalUrl = r.payloadSize > 8 ? c.u64("startup record cut") : 0;
        const uint64_t host = r.payloadSize > 16 ? c.u64("startup record cut") : 0;
        const char* finalText = text(finalUrl, "final URL outside the dump");
        const char* originalText = text(originalUrl, "original URL outside the dump");
        const char* hostText = text(host, "host outside the dump");
        if (_reader.failed())
            return;
        smart_str* into = currentBuf();
        const int32_t id = _w.writeNodeStart(into, "REQUEST %s", finalText ? finalText : "(null)");
        _w.writeKeyValEx(into, "t", "s");
        _w.writeKeyValEx(into, "d", "children");
        if (originalText)
            _w.writeKeyValEx(into, "url", originalText);
        if (hostText)
            _w.writeKeyValEx(into, "host", hostText);
        open(r, id);
    }

    FunctionStats* function(uint64_t address)
    {
        // Every call of a function points at the same entry: its name is
        // read and looked up once.
        const auto known = _functionAt.find(address);
        if (known != _functionAt.end())
            return known->second;
        FunctionStats* stats = functionNamed(address);
        if (stats)
            _functionAt.emplace(address, stats);
        return stats;
    }

    FunctionStats* functionNamed(uint64_t address)
    {
        const char* name = nullptr;
        const char* scope = nullptr;
        const char* source = nullptr;
        if (const unsigned char* entry =
                _reader.resolve(address, KCTDump::FunctionEntrySize, "function record outside the dump")) {
            name = text(KCTDumpReader::load<uint64_t>(entry + KCTDump::FunctionNameOffset), "function name outside the dump");
            const uint64_t cls = KCTDumpReader::load<uint64_t>(entry + KCTDump::FunctionScopeOffset);
            if (const unsigned char* clsEntry = _reader.resolve(cls, KCTDump::ClassEntryMinSize, "class record outside the dump"))
                scope = text(KCTDumpReader::load<uint64_t>(clsEntry + KCTDump::ClassNameOffset), "class name outside the dump");
            if (entry[0] == KCTDump::UserFunction &&
                _reader.resolve(address, KCTDump::UserFunctionEntrySize, "function record outside the dump"))
                source = text(KCTDumpReader::load<uint64_t>(entry + KCTDump::FunctionFileOffset), "function file outside the dump");
        }
        if (_reader.failed())
            return nullptr;
        std::string key;
        if (!name)
            key = "(main)";
        else if (scope)
            key = std::string(scope) + "::" + name;
        else
            key = name;
        const auto found = _functionIndex.find(key);
        if (found != _functionIndex.end())
            return &_functions[found->second];
        _functionIndex.emplace(key, _functions.size());
        _functions.emplace_back();
        FunctionStats& stats = _functions.back();
        stats.funcno = int32_t(_functions.size() - 1);
        stats.name = key;
        stats.source = source ? source : "";
        return &stats;
    }

    void call(const Record& r, Cursor& c)
    {
        const uint64_t address = c.u64("call record cut");
        uint64_t file = 0;
        int32_t line = 0;
        if (KCTDump::hasLineno(r.word)) {
            file = c.u64("call location cut");
            line = c.i32("call location cut");
        }
        FunctionStats* stats = function(address);
        const char* fileText = text(file, "call site file outside the dump");
        if (_reader.failed() || !stats)
            return;
        smart_str* into = currentBuf();
        const int32_t id = _w.writeNodeStart(into, "%s()", stats->name.c_str());
        _w.writeKeyValEx(into, "t", "f");
        _w.writeKeyInt(into, "i", uint32_t(stats->funcno));
        if (KCTDump::hasLineno(r.word))
            _w.writeFileLine(into, fileText, uint32_t(line));
        TreeNode* node = open(r, id);
        node->stats = stats;
        node->outermost = stats->open++ == 0;
        stats->calls.push_back(id);
        ++stats->count;

        if (c.atEnd())
            return;
        if (r.type == KCTDump::TIME_METHOD_CALL) {
            _w.writeNodeStart(currentBuf(), "%s", "");
            _w.writeKeyValEx(currentBuf(), "t", "t");
            valueMember(currentBuf(), c);
            KCTAmfWriter::writeByte(currentBuf(), 0x01);
        }
        if (c.atEnd() || _reader.failed())
            return;
        const int32_t count = c.i32("argument count cut");
        if (_reader.failed() || count < 1 || count > MaxArguments)
            return;
        smart_str texts = {nullptr, 0};
        for (int32_t i = 0; i < count && !_reader.failed(); ++i) {
            if (i > 0)
                smart_str_appendc(&texts, ',');
            _w.writeKvalDataString(&texts, c);
        }
        if (!_reader.failed()) {
            _w.writeNodeStart(currentBuf(), "%s", "");
            _w.writeKeyValEx(currentBuf(), "t", "a");
            const size_t length = smart_str_get_len(&texts);
            _w.writeKeyValEx(currentBuf(), "z", length ? texts.s->val : "", length);
            KCTAmfWriter::writeByte(currentBuf(), 0x01);
        }
        smart_str_free(&texts);
    }

    /// Member "z" with the text of the stored value at the cursor.
    void valueMember(smart_str* into, Cursor& c)
    {
        _w.writeString(into, "z");
        _w.writeKvalType(into, c);
    }

    void callEnd(const Record& r, Cursor& c)
    {
        if (current() == &_root)
            return;
        const uint64_t duration = KCTAmfWriter::trx_dump_get_time(current()->start, &r, _reader.freq());
        if (r.payloadSize > 8) {
            c.take(8, "return record cut");
            if (!c.atEnd() && *c.pos() != KCTDump::TagNull) {
                const bool exception = r.type == KCTDump::TIME_FUNCTION_EXCEPTION;
                _w.writeNodeStart(currentBuf(), "%s", exception ? "THROWS " : "");
                _w.writeKeyValEx(currentBuf(), "t", exception ? "x" : "r");
                valueMember(currentBuf(), c);
                KCTAmfWriter::writeByte(currentBuf(), 0x01);
            }
        }
        if (_reader.failed())
            return;
        const uint64_t discount = current()->ownDiscount;
        close(&r);
        _w.writeKeyInt(currentBuf(), "own", uint32_t(duration - discount));
        KCTAmfWriter::writeByte(currentBuf(), 0x01);
    }

    void include(const Record& r, Cursor& c)
    {
        uint64_t file = 0;
        int32_t line = 0;
        if (KCTDump::hasLineno(r.word)) {
            file = c.u64("include location cut");
            line = c.i32("include location cut");
        }
        const uint64_t included = c.u64("include record cut");
        const char* fileText = text(file, "include site file outside the dump");
        const char* includedText = text(included, "included file outside the dump");
        if (_reader.failed())
            return;
        smart_str* into = currentBuf();
        const int32_t id = _w.writeNodeStart(into, "INCLUDE %s", includedText ? includedText : "(null)");
        _w.writeKeyValEx(into, "t", "i");
        if (KCTDump::hasLineno(r.word))
            _w.writeFileLine(into, fileText, uint32_t(line));
        open(r, id);
    }

    void write(const Record& r, Cursor& c)
    {
        uint64_t file = 0;
        int32_t line = 0;
        if (KCTDump::hasLineno(r.word)) {
            file = c.u64("write location cut");
            line = c.i32("write location cut");
        }
        const int32_t written = c.i32("write record cut");
        const uint64_t length = c.remaining();
        const unsigned char* bytes = c.take(length, "write record cut");
        const char* fileText = text(file, "write site file outside the dump");
        if (_reader.failed())
            return;
        smart_str* into = currentBuf();
        const int32_t id =
            _w.writeNodeStart(into, "WRITE(%d): %.*s", written, int(length), reinterpret_cast<const char*>(bytes));
        _w.writeKeyValEx(into, "t", "w");
        if (KCTDump::hasLineno(r.word))
            _w.writeFileLine(into, fileText, uint32_t(line));
        open(r, id);
    }

    void error(const Record& r, Cursor& c)
    {
        uint64_t file = 0;
        int32_t line = 0;
        if (KCTDump::hasLineno(r.word)) {
            file = c.u64("error location cut");
            line = c.i32("error location cut");
        }
        const int32_t type = c.i32("error record cut");
        const uint64_t length = c.remaining();
        const unsigned char* message = c.take(length, "error record cut");
        const char* fileText = text(file, "error file outside the dump");
        if (_reader.failed())
            return;
        // The message ends at its zero byte, which must lie inside the record.
        const void* zero = message ? std::memchr(message, 0, size_t(length)) : nullptr;
        if (!zero) {
            _reader.fail("error message runs past its record");
            return;
        }
        smart_str* into = currentBuf();
        _w.writeNodeStart(into, "ERROR [%d] %s", type, reinterpret_cast<const char*>(message));
        _w.writeKeyValEx(into, "t", "E");
        if (KCTDump::hasLineno(r.word))
            _w.writeFileLine(into, fileText, uint32_t(line));
        KCTAmfWriter::writeByte(into, 0x01);
    }

    void writeFunction(smart_str* doc, const FunctionStats& f)
    {
        _w.nextObject();
        KCTAmfWriter::writeByte(doc, KCTAmfWriter::MarkerArray);
        KCTAmfWriter::writeByte(doc, 0x01);
        _w.writeString(doc, "cc");
        _w.nextObject();
        KCTAmfWriter::writeByte(doc, KCTAmfWriter::MarkerArray);
        KCTAmfWriter::writeInt(doc, (uint32_t(f.count) << 1) | 1u);
        KCTAmfWriter::writeByte(doc, 0x01);
        for (const int32_t id : f.calls) {
            KCTAmfWriter::writeByte(doc, KCTAmfWriter::MarkerArray);
            KCTAmfWriter::writeInt(doc, uint32_t(id) << 1);
        }
        char* name = nullptr;
        const size_t nameLength = kovo_spprintf(&name, 0, "%s()", f.name.c_str());
        _w.writeKeyValEx(doc, "n", name, nameLength);
        efree(name);
        _w.writeKeyInt(doc, "d", uint32_t(f.total));
        _w.writeKeyInt(doc, "own", uint32_t(f.own));
        _w.writeKeyInt(doc, "c", uint32_t(f.count));
        _w.writeKeyInt(doc, "m", uint32_t(f.memory));
        _w.writeKeyValEx(doc, "s", f.source.c_str(), f.source.size());
        KCTAmfWriter::writeByte(doc, 0x01);
    }

    /// Where a node's children header goes in the document, and where it
    /// is kept until then.
    struct Header
    {
        size_t at;
        size_t offset;
        size_t length;
    };
    /// Room made before each record: what most records write, so that the
    /// buffers grow (and are advised) before they are written.
    static constexpr size_t RecordRoom = 64 * 1024;

    KCTDumpReader& _reader;
    const kovo_monitor_dump_header& _dump;
    KCTAmfWriter _w;
    smart_str _out = {nullptr, 0};
    smart_str _headers = {nullptr, 0};
    std::vector<Header> _headerList;
    TreeNode _root;
    Record _exit;
    bool _hasExit = false;
    std::deque<TreeNode> _nodes;
    std::deque<FunctionStats> _functions; // stable addresses: nodes point at them
    std::unordered_map<std::string, size_t> _functionIndex;
    std::unordered_map<uint64_t, FunctionStats*> _functionAt;
    std::unordered_map<int32_t, int32_t> _events;
    std::vector<int32_t> _eventOrder;
};
} // namespace

extern "C" int trx_dump_amf_tree(smart_str* out, const unsigned char* buf, const kovo_monitor_dump_header* dump)
{
    if (!out || !buf || !dump)
        return -1;
    KCTDumpReader reader(buf, dump->len, dump->additional_data_len, dump->data, dump->freq);
    AmfTree tree(reader, *dump);
    return tree.build(out) ? 0 : -1;
}

extern "C" int trx_dump_amf_tree_file(FILE* file, const unsigned char* buf, const kovo_monitor_dump_header* dump)
{
    if (!file)
        return -1;
    smart_str document = {nullptr, 0};
    if (trx_dump_amf_tree(&document, buf, dump) != 0)
        return -1;
    const size_t length = smart_str_get_len(&document);
    const bool written = std::fwrite(document.s->val, 1, length, file) == length;
    smart_str_free(&document);
    return written && std::fflush(file) == 0 ? 0 : -1;
}
