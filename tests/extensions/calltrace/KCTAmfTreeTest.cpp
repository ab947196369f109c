/*
 * Writes synthetic dumps record by record, converts them with trx_dump_amf_tree and decodes the
 * result with a small AMF3 reader to check the tree. The decoder rebuilds the string and object
 * tables while it reads, so references such as a node's parent or a function's list of calls can
 * be compared by node identity. Doc ties the steps together: it converts, decodes and gives access
 * to the top-level nodes, the function statistics and the events. Further tests feed damaged
 * dumps, which must be refused without output, and compare the variant that writes to a file.
 */
#include "AmfU29.h"
#include "DumpWriter.h"
#include "KCTAmfTree.h"
#include "TestHex.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace KCTDump;
using Ptr = DumpWriter::Ptr;

namespace
{
/// A decoded AMF3 value of the subset the documents use.
struct Amf
{
    // Decides which fields count: i for Int and Ref, s for Str, and index, members and dense for
    // Arr.
    enum Kind { Int, Str, Arr, Ref } kind = Int;
    uint32_t i = 0; ///< integer, or the referenced object index
    std::string s;
    int index = -1; ///< object index of an inline array
    // A vector rather than a map, because the tests check the order of the members and the request
    // node repeats a name.
    std::vector<std::pair<std::string, std::shared_ptr<Amf>>> members;
    std::vector<std::shared_ptr<Amf>> dense;

    /// The first member of that name (the request node has two "d").
    const Amf* get(const std::string& name) const
    {
        for (const auto& m : members)
            if (m.first == name)
                return m.second.get();
        return nullptr;
    }
    bool has(const std::string& name) const { return get(name) != nullptr; }
    // A present member that isn't a string gives an empty text here, which differs from
    // "(absent)".
    std::string str(const std::string& name) const { return get(name) ? get(name)->s : "(absent)"; }
    // The fallback can't be mistaken for a decoded number, since a U29 holds at most 0x1FFFFFFF.
    uint32_t num(const std::string& name) const { return get(name) ? get(name)->i : 0xFFFFFFFFu; }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& m : members)
            out.push_back(m.first);
        return out;
    }
};

/// Decodes a document, keeping the object table so that references can be
/// followed; any byte out of place fails the test.
class Decoder
{
public:
    explicit Decoder(std::string bytes) : _b(std::move(bytes)) {}

    std::shared_ptr<Amf> document()
    {
        auto doc = value();
        EXPECT_EQ(_pos, _b.size()) << "bytes after the document";
        return doc;
    }
    // Gives null for an index outside the table, so a wrong reference fails a comparison instead
    // of reading past the end.
    const Amf* object(uint32_t index) const { return index < _objects.size() ? _objects[index] : nullptr; }

private:
    uint8_t byte()
    {
        if (_pos >= _b.size()) {
            ADD_FAILURE() << "document cut";
            _failed = true;
            // 0x01 is a complete U29 and also the header of an inline empty string, so a pending
            // number or key ends at once instead of asking for more bytes.
            return 0x01;
        }
        return uint8_t(_b[_pos++]);
    }
    uint32_t u29()
    {
        return readAmfU29([this] { return byte(); });
    }
    std::string string()
    {
        // The low bit tells the two forms apart: 0x03 announces one inline character, while 0x0E
        // refers to entry 7 of the string table.
        const uint32_t h = u29();
        if (!(h & 1)) {
            EXPECT_LT(h >> 1, _strings.size());
            return (h >> 1) < _strings.size() ? _strings[h >> 1] : std::string();
        }
        const uint32_t length = h >> 1;
        std::string s;
        // Checking _failed stops a bogus length from looping on long after the input has run out.
        for (uint32_t k = 0; k < length && !_failed; ++k)
            s += char(byte());
        // AMF3 never enters the empty string in the table. Adding it here would shift the index of
        // each string that follows.
        if (length)
            _strings.push_back(s);
        return s;
    }
    std::shared_ptr<Amf> value()
    {
        auto v = std::make_shared<Amf>();
        const uint8_t marker = byte();
        if (marker == 0x04) {
            v->i = u29();
        } else if (marker == 0x06) {
            v->kind = Amf::Str;
            v->s = string();
        } else if (marker == 0x09) {
            // Arrays use the low bit in the same way: clear means a reference to an earlier
            // object, set means an inline array with the dense count in the remaining bits.
            const uint32_t h = u29();
            if (!(h & 1)) {
                v->kind = Amf::Ref;
                v->i = h >> 1;
                return v;
            }
            v->kind = Amf::Arr;
            // The index is taken before the contents are read. A child names its parent by index
            // while the parent is still being decoded, and nested arrays must get higher numbers.
            v->index = int(_objects.size());
            // The table stores a plain pointer; the node itself is owned by the tree that
            // document() returns, so that tree has to outlive the lookups.
            _objects.push_back(v.get());
            // Named members come first and end at an empty key; the dense elements follow.
            for (std::string key = string(); !key.empty() && !_failed; key = string())
                v->members.emplace_back(key, value());
            for (uint32_t k = 0; k < (h >> 1) && !_failed; ++k)
                v->dense.push_back(value());
        } else {
            ADD_FAILURE() << "marker " << int(marker) << " at " << _pos - 1;
            _failed = true;
        }
        return v;
    }

    std::string _b;
    size_t _pos = 0;
    bool _failed = false;
    std::vector<std::string> _strings;
    std::vector<Amf*> _objects;
};

/// The document of a fixture dump, or "refused".
std::string amf(const DumpWriter& w)
{
    const LoadedDump dump(w.bytes());
    smart_str out = {nullptr, 0};
    const int rc = trx_dump_amf_tree(&out, dump.buf(), &dump.header);
    // A refusal may leave the buffer unallocated, so out.s is tested before it is read.
    std::string bytes = out.s ? std::string(out.s->val, out.s->len) : std::string();
    smart_str_free(&out);
    if (rc != 0)
        return bytes.empty() ? "refused" : "refused, but wrote " + bytes;
    return bytes;
}

struct Doc
{
    // Members are initialised in the order of their declaration: the bytes must exist before the
    // decoder copies them, and the decoder before root is read from it. If the dump was refused,
    // the word "refused" is decoded and fails at its first byte.
    explicit Doc(const DumpWriter& w) : bytes(amf(w)), decoder(bytes), root(decoder.document()) {}
    const Amf& top(size_t k) const { return *root->dense.at(0)->dense.at(k); }
    const Amf& functions() const { return *root->dense.at(1); }
    const Amf& events() const { return *root->dense.at(2); }
    // The node must have a "children" member, since the result of get() is dereferenced unchecked;
    // a missing element makes at() throw.
    static const Amf& child(const Amf& node, size_t k) { return *node.get("children")->dense.at(k); }
    std::string bytes;
    Decoder decoder;
    std::shared_ptr<Amf> root;
};

} // namespace

TEST(KCTAmfTreeTest, StartupAndShutdownOnlyGiveOneRequestNodeByteForByte)
{
    DumpWriter w;
    w.rec(TIME_STARTUP).ts(0, 0).ptr(w.text("/")).end();
    w.rec(TIME_SHUTDOWN).ts(0, 5).end();
    // The literal is split after \x03 and \x11 because the "d" or "c" that follows would otherwise
    // be read as a further hex digit. The first "d" has the text "children" as its value, which
    // enters it as string 7, so the member name after it is just the reference 0x0E. The parent
    // 0x09 0x00 refers to object 0, the document itself.
    static const char bytes[] = "\x09\x09\x01\x09\x03\x01"
                                "\x09\x01\x03o\x04\x00\x03n\x06\x13REQUEST /\x03p\x09\x00"
                                "\x03t\x06\x03s\x03"
                                "d\x06\x11"
                                "children"
                                "\x0E\x09\x01\x01" // "children": empty list
                                "\x0C\x04\x05"     // "d": 5 microseconds
                                "\x01"
                                "\x09\x01\x01\x09\x01\x01\x04\x00";
    // The length is given because the bytes contain zeros; one is taken off for the literal's own
    // terminator.
    const std::string expected(bytes, sizeof bytes - 1);
    EXPECT_EQ(hex(amf(w)), hex(expected));
}

TEST(KCTAmfTreeTest, CallsWithArgumentsReturnsAndStatistics)
{
    DumpWriter w;
    const Ptr f = w.function("f", Ptr(), "/lib.php", 2);
    const Ptr strlen = w.function("strlen", Ptr(), QByteArray(), 0, 1);
    w.rec(TIME_STARTUP).ts(0, 0).mem(1000).ptr(w.text("/index.php")).ptr(w.text("/")).ptr(w.text("web1")).end();
    // The three calls run from 10 to 100, 20 to 50 and 25 to 27, so they last 90, 30 and 2
    // microseconds.
    w.rec(TIME_FUNCTION_CALL).ts(0, 10).mem(1100).ptr(f).loc(w.text("/index.php"), 3).i32(2).integer(1).str("x").end();
    w.rec(TIME_FUNCTION_CALL).ts(0, 20).mem(1200).ptr(f).i32(0).end(); // recursive, no arguments leaf
    w.rec(TIME_FUNCTION_CALL).ts(0, 25).ptr(strlen).end();
    w.rec(TIME_FUNCTION_RETURN).ts(0, 27).i64(0).integer(3).end();
    w.rec(TIME_FUNCTION_RETURN).ts(0, 50).mem(1150).i64(0).null().end(); // null: no return leaf
    w.rec(TIME_FUNCTION_RETURN).ts(0, 100).mem(1300).i64(0).integer(7).end();
    w.rec(TIME_SHUTDOWN).ts(0, 200).mem(900).end();
    const Doc doc(w);
    // Byte 4 is the header of the top-level list, and 0x03 stands for one node.
    ASSERT_EQ(doc.bytes.at(4), '\x03');

    const Amf& request = doc.top(0);
    EXPECT_EQ(request.str("n"), "REQUEST /index.php");
    EXPECT_EQ(request.names(), (std::vector<std::string>{"o", "n", "p", "t", "d", "url", "host", "children", "m", "e", "d"}));
    EXPECT_EQ(request.str("url"), "/");
    EXPECT_EQ(request.str("host"), "web1");
    // get("d") would find the first "d", a string; the duration is the last member.
    EXPECT_EQ(request.members.back().second->i, 200u);

    const Amf& outer = Doc::child(request, 0);
    EXPECT_EQ(outer.names(), (std::vector<std::string>{"o", "n", "p", "t", "i", "f", "l", "children", "m", "e", "d", "own"}));
    EXPECT_EQ(outer.str("n"), "f()");
    EXPECT_EQ(outer.num("i"), 0u);
    EXPECT_EQ(outer.str("f"), "/index.php");
    EXPECT_EQ(outer.num("l"), 3u);
    EXPECT_EQ(outer.num("d"), 90u);
    EXPECT_EQ(outer.num("own"), 60u) << "90 less the 30 of the inner call";
    // Follows the parent reference through the object table and compares addresses, so an
    // equal-looking node elsewhere wouldn't pass.
    EXPECT_EQ(doc.decoder.object(outer.get("p")->i), &request);

    const Amf& args = Doc::child(outer, 0);
    EXPECT_EQ(args.str("t"), "a");
    EXPECT_EQ(args.str("z"), "1,x");
    const Amf& inner = Doc::child(outer, 1);
    EXPECT_EQ(inner.str("n"), "f()");
    EXPECT_EQ(inner.get("children")->dense.size(), 1u) << "no arguments leaf for 0 arguments";
    EXPECT_EQ(inner.names().back(), "own") << "a null return gives no leaf, \"own\" follows \"d\"";
    EXPECT_EQ(inner.num("own"), 28u) << "30 less the 2 of strlen";
    // 1150 - 1200 is -50, which a U29 carries as 2^29 - 50 = 536870862.
    EXPECT_EQ(inner.num("m"), uint32_t(-50) & 0x1FFFFFFF) << "a decrease in 29 bits";
    const Amf& callee = Doc::child(inner, 0);
    EXPECT_EQ(callee.str("n"), "strlen()");
    EXPECT_EQ(callee.str("z"), "(absent)");
    EXPECT_EQ(Doc::child(callee, 0).str("t"), "r");
    EXPECT_EQ(Doc::child(callee, 0).str("z"), "3");
    // The outer call's children are the arguments leaf, the inner call and the return leaf, in
    // that order.
    EXPECT_EQ(Doc::child(outer, 2).str("t"), "r");
    EXPECT_EQ(Doc::child(outer, 2).str("z"), "7");

    ASSERT_EQ(doc.functions().dense.size(), 2u);
    const Amf& fStats = *doc.functions().dense[0];
    EXPECT_EQ(fStats.names(), (std::vector<std::string>{"cc", "n", "d", "own", "c", "m", "s"}));
    EXPECT_EQ(fStats.str("n"), "f()");
    EXPECT_EQ(fStats.num("d"), 90u) << "the recursive call is not counted twice";
    EXPECT_EQ(fStats.num("own"), 88u) << "both calls, each net of its children";
    EXPECT_EQ(fStats.num("c"), 2u);
    // Unlike the duration, memory is summed over both calls: 1300 - 1100 = 200 for the outer one
    // and -50 for the inner one.
    EXPECT_EQ(fStats.num("m"), 150u);
    EXPECT_EQ(fStats.str("s"), "/lib.php");
    ASSERT_EQ(fStats.get("cc")->dense.size(), 2u);
    // The call list refers to the nodes of the tree instead of repeating them, in the order in
    // which the calls began.
    EXPECT_EQ(doc.decoder.object(fStats.get("cc")->dense[0]->i), &outer);
    EXPECT_EQ(doc.decoder.object(fStats.get("cc")->dense[1]->i), &inner);
    const Amf& strlenStats = *doc.functions().dense[1];
    EXPECT_EQ(strlenStats.str("s"), "") << "internal functions have no source";
    EXPECT_EQ(strlenStats.num("m"), 0u) << "no memory figures";
    EXPECT_TRUE(doc.events().dense.empty());
}

TEST(KCTAmfTreeTest, MethodCallsAndTheArgumentLimit)
{
    DumpWriter w;
    const Ptr cart = w.classEntry("Cart");
    const Ptr add = w.function("add", cart, "/cart.php", 9);
    w.rec(TIME_STARTUP).ptr(w.text("/")).end();
    // 50 is the largest argument count that still gets a leaf, and 51 the first that doesn't.
    for (int32_t count : {50, 51}) {
        DumpWriter::Rec r = w.rec(TIME_METHOD_CALL);
        r.ptr(add).object(cart, 4).i32(count);
        for (int32_t k = 0; k < count; ++k)
            r.integer(k);
        r.end();
        w.rec(TIME_FUNCTION_RETURN).i64(0).end();
    }
    w.rec(TIME_SHUTDOWN).end();
    const Doc doc(w);
    const Amf& request = doc.top(0);
    const Amf& fifty = Doc::child(request, 0);
    EXPECT_EQ(fifty.str("n"), "Cart::add()");
    // The object leaf and the arguments leaf make two; the return record carries no value and adds
    // none.
    ASSERT_EQ(fifty.get("children")->dense.size(), 2u);
    EXPECT_EQ(Doc::child(fifty, 0).str("t"), "t");
    EXPECT_EQ(Doc::child(fifty, 0).str("z"), "object(Cart#4)");
    EXPECT_EQ(Doc::child(fifty, 1).str("t"), "a");
    EXPECT_EQ(Doc::child(fifty, 1).str("z").substr(0, 6), "0,1,2,");
    const Amf& fiftyOne = Doc::child(request, 1);
    ASSERT_EQ(fiftyOne.get("children")->dense.size(), 1u) << "51 arguments: no arguments leaf";
    EXPECT_EQ(Doc::child(fiftyOne, 0).str("t"), "t");
    EXPECT_EQ(fiftyOne.num("d"), 0u) << "\"d\" is written without timestamps too";
}

TEST(KCTAmfTreeTest, LeavesIncludesWritesAndEvents)
{
    // The event numbered 6 falls between the start and the end of a write, so it becomes a child
    // of the write node and is missing from the request's list of names. The flush produces no
    // node at all.
    DumpWriter w;
    w.rec(TIME_STARTUP).ptr(w.text("/")).end();
    w.rec(TIME_INCLUDE_CALL).loc(w.text("/index.php"), 4).ptr(w.text("/conf.php")).end();
    // This event is raised inside the include and becomes its first child, which puts the
    // exception at index 1.
    w.rec(TIME_USER_EVENT).ptr(w.text("login")).i32(5).end();
    w.rec(TIME_INCLUDE_EXCEPTION).i64(0).object(Ptr(), 2).end();
    w.rec(TIME_SAPI_HEADER).u8(0).bytes("Location: /x").end();
    w.rec(TIME_SAPI_HEADER).u8(1).bytes("X-A: b").end();
    // The count of 13 takes in the literal's zero byte, which comes back in "z" further down. The
    // error text below likewise brings its terminator, but the node's name leaves it out.
    w.rec(TIME_SAPI_SEND_HEADERS).bytes(QByteArray("HTTP/1.1 302", 13)).end();
    w.rec(TIME_SAPI_WRITE_START).loc(w.text("/index.php"), 8).i32(5).bytes("hello").end();
    w.rec(TIME_USER_EVENT).ptr(w.text("other")).i32(6).end();
    w.rec(TIME_SAPI_WRITE_END).end();
    w.rec(TIME_SCRIPT_ERROR).loc(w.text("/index.php"), 9).i32(8).bytes(QByteArray("Undefined x", 12)).end();
    w.rec(TIME_USER_EVENT).ptr(w.text("login")).i32(5).end();
    w.rec(TIME_SAPI_FLUSH).end();
    w.rec(TIME_SHUTDOWN).end();
    const Doc doc(w);
    const Amf& request = doc.top(0);
    std::vector<std::string> names;
    for (const auto& c : request.get("children")->dense)
        names.push_back(c->str("n") + "|" + c->str("t"));
    EXPECT_EQ(names, (std::vector<std::string>{"INCLUDE /conf.php|i", "HEADER REPLACE Location: /x|h", "HEADER X-A: b|h",
                                               "SEND_HEADERS |H", "WRITE(5): hello|w", "ERROR [8] Undefined x|E",
                                               "USER_EVENT(5)|u"}));
    const Amf& include = Doc::child(request, 0);
    EXPECT_EQ(include.str("f"), "/index.php");
    EXPECT_EQ(include.num("l"), 4u);
    EXPECT_EQ(Doc::child(include, 1).str("n"), "THROWS ");
    // The exception was recorded with a null class address, so its class is shown as Unknown while
    // the object number is kept.
    EXPECT_EQ(Doc::child(include, 1).str("z"), "object(Unknown#2)");
    EXPECT_EQ(Doc::child(request, 3).str("z"), std::string("HTTP/1.1 302\0", 13));
    EXPECT_EQ(Doc::child(request, 4).num("l"), 8u);
    EXPECT_EQ(Doc::child(request, 5).num("l"), 9u);

    // Two events numbered 5: one reference, to the later node, first.
    ASSERT_EQ(doc.events().dense.size(), 2u);
    EXPECT_EQ(doc.decoder.object(doc.events().dense[0]->i), &Doc::child(request, 6));
    EXPECT_EQ(doc.decoder.object(doc.events().dense[1]->i)->str("n"), "USER_EVENT(6)");
}

TEST(KCTAmfTreeTest, ExitInsideNestedCallsAndTruncation)
{
    DumpWriter w;
    // The buffer-full flag is what adds the second top-level node, the truncation notice.
    w.setFlags(Flag64Bit | FlagBufferFull);
    const Ptr a = w.function("a");
    w.rec(TIME_STARTUP).ts(0, 0).ptr(w.text("/")).end();
    w.rec(TIME_FUNCTION_CALL).ts(0, 1).ptr(a).end();
    w.rec(TIME_FUNCTION_CALL).ts(0, 2).ptr(a).end();
    w.rec(TIME_SCRIPT_EXIT).ts(0, 3).end();
    // end() returns the address of the record, which the dump then names as its exit record. The
    // two calls have no return of their own and take their end time, 9, from it.
    const Ptr exit = w.rec(TIME_SHUTDOWN).ts(0, 9).end();
    w.setExitRecord(exit);
    const Doc doc(w);
    EXPECT_EQ(doc.bytes.at(4), '\x05') << "two top-level nodes";
    const Amf& request = doc.top(0);
    EXPECT_EQ(request.members.back().second->i, 9u);
    const Amf& outer = Doc::child(request, 0);
    const Amf& inner = Doc::child(outer, 0);
    EXPECT_EQ(Doc::child(inner, 0).str("n"), "EXIT");
    EXPECT_EQ(Doc::child(inner, 0).str("t"), "e");
    EXPECT_EQ(inner.num("d"), 7u) << "closed with the exit record";
    // 9 - 1 for the outer call and 9 - 2 for the inner one. The statistics count the outer 8 once
    // as the duration, and 8 - 7 plus 7 as the own time.
    EXPECT_EQ(outer.num("d"), 8u);
    EXPECT_FALSE(inner.has("own")) << "closed by the exit, not by a return";
    EXPECT_EQ(doc.top(1).str("n"), "Dump truncated due to buffer size limit!");
    EXPECT_FALSE(doc.top(1).has("t"));
    const Amf& stats = *doc.functions().dense[0];
    EXPECT_EQ(stats.num("d"), 8u);
    EXPECT_EQ(stats.num("own"), 8u) << "the outer call's 1, the inner call's 7";
}

TEST(KCTAmfTreeTest, OpenNodesCloseAtTheEndAndStrayClosesAreIgnored)
{
    DumpWriter w;
    // Both closing records come before anything is open. They must neither add a node nor disturb
    // the ones that follow, so the list header still says two, 0x05.
    w.rec(TIME_FUNCTION_RETURN).i64(0).integer(1).end(); // nothing open
    w.rec(TIME_SAPI_WRITE_END).end();
    w.rec(TIME_STARTUP).ts(0, 0).ptr(w.text("/")).end();
    w.rec(TIME_CRASH).ts(0, 4).end();
    w.rec(TIME_STARTUP).ts(0, 5).ptr(w.text("/b")).end(); // never shut down, no exit record
    const Doc doc(w);
    EXPECT_EQ(doc.bytes.at(4), '\x05');
    EXPECT_EQ(Doc::child(doc.top(0), 0).str("n"), "CRASH!");
    // The request has no shutdown record; the crash at 4 ends it and also stands in it as a child.
    EXPECT_EQ(doc.top(0).members.back().second->i, 4u) << "closed with the crash record";
    EXPECT_EQ(doc.top(1).str("n"), "REQUEST /b");
    EXPECT_EQ(doc.top(1).names().back(), "children") << "no end record: no resources";
}

TEST(KCTAmfTreeTest, DamagedDumpsAreRefused)
{
    // Builds a fresh dump per case, so that one case's damage can't be the reason for another's
    // refusal.
    const auto damaged = [](const std::function<void(DumpWriter&)>& fill) {
        DumpWriter w;
        fill(w);
        return amf(w);
    };
    EXPECT_EQ(damaged([](DumpWriter& w) { w.rec(TIME_STARTUP).ptr(Ptr::raw(16)).end(); }), "refused");
    EXPECT_EQ(damaged([](DumpWriter& w) { w.rec(TIME_FUNCTION_CALL).ptr(Ptr::raw(w.base() + 0x100000)).end(); }),
              "refused");
    EXPECT_EQ(damaged([](DumpWriter& w) {
                  w.rec(TIME_STARTUP).ptr(w.text("/")).end();
                  // The record announces three arguments and ends after the first, so reading on
                  // would leave the record.
                  w.rec(TIME_FUNCTION_CALL).ptr(w.function("f")).i32(3).integer(1).end(); // 2 arguments missing
              }),
              "refused");
    EXPECT_EQ(damaged([](DumpWriter& w) { w.rec(TIME_SCRIPT_ERROR).i32(1).bytes("no terminator").end(); }), "refused");
    EXPECT_EQ(damaged([](DumpWriter& w) {
                  w.rec(TIME_SHUTDOWN).end();
                  // The address lies inside the dump but two bytes into a record, not at the start
                  // of one.
                  w.setExitRecord(Ptr::raw(w.base() + 2));
              }),
              "refused");
    EXPECT_EQ(damaged([](DumpWriter& w) {
                  // The list header is count * 2 + 1: 63 nodes give 127, the last value of one U29
                  // byte, and 64 would need 129. Without an open request each crash stands at the
                  // top level.
                  for (int k = 0; k < 64; ++k)
                      w.rec(TIME_CRASH).end();
              }),
              "refused")
        << "more top-level nodes than one count byte holds";
    EXPECT_EQ(damaged([](DumpWriter& w) {
                  w.rec(TIME_STARTUP).ptr(w.text("/")).end();
                  // Three bytes are too few even for the 4 bytes that a record has besides its
                  // contents.
                  w.setLen(3);
              }),
              "refused");
}

TEST(KCTAmfTreeTest, FileFormWritesTheSameDocumentOrNothing)
{
    DumpWriter w;
    w.rec(TIME_STARTUP).ts(0, 0).ptr(w.text("/")).end();
    w.rec(TIME_FUNCTION_CALL).ts(0, 1).ptr(w.function("f")).end();
    w.rec(TIME_SHUTDOWN).ts(0, 2).end();
    const LoadedDump dump(w.bytes());
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(trx_dump_amf_tree_file(file, dump.buf(), &dump.header), 0);
    // The stream position after the call is taken as the document's length, so it must be read
    // before the rewind.
    std::string written(size_t(std::ftell(file)), '\0');
    std::rewind(file);
    ASSERT_EQ(std::fread(&written[0], 1, written.size(), file), written.size());
    std::fclose(file);
    EXPECT_EQ(written, amf(w));

    DumpWriter bad;
    bad.rec(TIME_STARTUP).ptr(Ptr::raw(16)).end();
    const LoadedDump badDump(bad.bytes());
    FILE* untouched = std::tmpfile();
    ASSERT_NE(untouched, nullptr);
    EXPECT_EQ(trx_dump_amf_tree_file(untouched, badDump.buf(), &badDump.header), -1);
    // A position of 0 shows that the refusal came before any byte was written.
    EXPECT_EQ(std::ftell(untouched), 0L);
    std::fclose(untouched);
}

TEST(KCTAmfTreeTest, ALargeDumpWithManyDistinctStringsDecodesWhole)
{
    // Past the size where the document and the string table are taken as
    // large buffers, with tens of thousands of distinct strings entered across
    // the table's growths and met again later. A call closes before the
    // request starts: the first "children" is entered from the side buffer of
    // children headers, and later ones (the request's member, an argument of
    // that text) must refer to it.
    DumpWriter w;
    const Ptr f = w.function("handler", Ptr(), "/app.php", 1);
    constexpr int Calls = 90000;
    constexpr int Distinct = 30000;
    // Each text occurs three times: calls 0, 30000 and 60000 share "argument text 0", so the later
    // ones must be found again in a table that has grown since.
    const auto argument = [](int i) { return "argument text " + std::to_string(i % Distinct); };
    // This call ends outside a request and becomes top-level node 0, which puts the request at
    // index 1.
    w.rec(TIME_FUNCTION_CALL).ts(0, 0).ptr(f).end();
    w.rec(TIME_FUNCTION_RETURN).ts(0, 0).i64(0).null().end();
    w.rec(TIME_STARTUP).ts(0, 0).ptr(w.text("/")).end();
    for (int i = 0; i < Calls; ++i) {
        w.rec(TIME_FUNCTION_CALL).ts(0, 2 * i).ptr(f).i32(1).str(QByteArray::fromStdString(argument(i))).end();
        w.rec(TIME_FUNCTION_RETURN).ts(0, 2 * i + 1).i64(0).null().end();
    }
    w.rec(TIME_FUNCTION_CALL).ts(0, 2 * Calls).ptr(f).i32(1).str("children").end();
    w.rec(TIME_FUNCTION_RETURN).ts(0, 2 * Calls + 1).i64(0).null().end();
    w.rec(TIME_SHUTDOWN).ts(0, 2 * Calls + 2).end();
    const Doc doc(w);
    ASSERT_GT(doc.bytes.size(), size_t(4) << 20);

    EXPECT_EQ(doc.top(1).get("d")->s, "children");
    const Amf& calls = *doc.top(1).get("children");
    ASSERT_EQ(calls.dense.size(), size_t(Calls + 1));
    // The samples sit on both sides of the point where the texts start to repeat, besides the two
    // ends and the middle. Each call starts at 2 * i and returns at 2 * i + 1, so its duration is
    // 1.
    for (int i : {0, 1, Distinct - 1, Distinct, Distinct + 1, Calls / 2, Calls - 1}) {
        const Amf& call = *calls.dense[size_t(i)];
        EXPECT_EQ(call.str("n"), "handler()") << i;
        EXPECT_EQ(call.num("d"), 1u) << i;
        EXPECT_EQ(Doc::child(call, 0).str("z"), argument(i)) << i;
    }
    EXPECT_EQ(Doc::child(*calls.dense[Calls], 0).str("z"), "children");
    // Searches the raw bytes, not the decoded tree, because decoding gives the same text for an
    // inline string and for a reference.
    const size_t first = doc.bytes.find("children");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(doc.bytes.find("children", first + 1), std::string::npos) << "written inline once, then referred to";
    // The calls of the loop plus the one before the request and the one with "children" as its
    // argument: 90002.
    EXPECT_EQ(doc.functions().dense.at(0)->num("c"), uint32_t(Calls + 2));
}
