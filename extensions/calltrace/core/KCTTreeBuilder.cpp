/*
 * Replays the records of a trace dump in order and hands finished nodes to a dumper. buildTree
 * frames each record and buildNode dispatches it: opening records make a node the current one,
 * closing records finish it, and leaves are written at once. Only the open path from _currentNode
 * up to the root stays in memory, so children are written before their parent. Function records
 * live in _functions until the end, because nodes share them and add to their totals. Damage is
 * noted in the reader, and check() turns it into an exception.
 */
#include "KCTTreeBuilder.h"

#include "KCTFunction.h"
#include "KCTNode.h"
#include "KCTNodeDataFunctionCall.h"
#include "KCTNodeDataIncludeCall.h"
#include "KCTNodeDataSapiHeader.h"
#include "KCTNodeDataSapiWrite.h"
#include "KCTNodeDataScriptError.h"
#include "KCTNodeDataStartup.h"
#include "KCTNodeDataUserEvent.h"
#include "KException.h"

#include <cstdio>
#include <memory>

namespace
{
// Values nest only as deep as the tracer expanded arrays; far deeper nesting
// is a damaged dump, refused before it can exhaust the stack.
constexpr int MaxValueNesting = 1000;

// The cast is unchecked: T must be the payload class that KCTNode::newData creates for the node's
// type.
template <class T>
T* payloadOf(const KCTNode* node)
{
    return static_cast<T*>(node->data());
}

// Keeps the node owned while its record is decoded, so an exception frees it. hdr is the opening
// record that closeBranch later reads the start time and memory from; kinds that are never timed
// pass null.
std::unique_ptr<KCTNode> newNode(KCTNode::eNodeType type, const unsigned char* hdr)
{
    auto node = std::make_unique<KCTNode>(type);
    node->_nodeData = KCTNode::newData(type);
    node->_hdr = hdr;
    return node;
}
/// The times and memory figures of a damaged dump may be anything: their
/// sums and differences wrap instead of overflowing.
qint64 sum(qint64 a, qint64 b)
{
    return qint64(quint64(a) + quint64(b));
}
qint64 difference(qint64 a, qint64 b)
{
    return qint64(quint64(a) - quint64(b));
}
} // namespace

KCTTreeBuilder::KCTTreeBuilder() = default;

KCTTreeBuilder::~KCTTreeBuilder()
{
    release();
}

// Serves as cleanup both before a new build and after one that threw halfway. After a complete
// build only the root is left on the path.
void KCTTreeBuilder::release()
{
    // The open branches run from the current node up to the root.
    while (_currentNode) {
        KCTNode* parent = _currentNode->_parent;
        delete _currentNode;
        _currentNode = parent;
    }
    // The root was deleted by the loop above; this is just a second pointer to it.
    _tree = nullptr;
    for (auto& entry : _functions)
        delete entry.second;
    _functions.clear();
}

bool KCTTreeBuilder::isStartPoint(uint32_t recordWord)
{
    return KCTDump::isStartType(KCTDump::recordType(recordWord));
}

bool KCTTreeBuilder::isExitPoint(uint32_t recordWord)
{
    return KCTDump::isExitType(KCTDump::recordType(recordWord));
}

// Raises the reader's noted failure together with the offset of the current record, or 0 outside
// the record loop.
void KCTTreeBuilder::check()
{
    if (!_reader->failed())
        return;
    throw KException(QStringLiteral("Trace dump is damaged at record offset %1: %2")
                         .arg(_current ? _current->offset : 0)
                         .arg(QString::fromLatin1(_reader->error())));
}

void KCTTreeBuilder::buildTree(const kovo_monitor_dump_header* dump, const unsigned char* buf, KCTDumperBase& dumper)
{
    release();
    // A null buffer is accepted only when both lengths are zero.
    if (!dump || (!buf && dump->len + dump->additional_data_len != 0))
        throw KException("No trace dump to build a tree from");
    KCTDumpReader reader(buf, dump->len, dump->additional_data_len, dump->data, dump->freq);
    _reader = &reader;
    _current = nullptr;
    check();
    _dumper = &dumper;
    _depth = 0;
    _tree = new KCTNode(KCTNode::kRoot);
    _currentNode = _tree;
    // This first write shows the root without children; closing it at the end writes it again.
    _dumper->dumpNode(_tree, 0);

    uint64_t offset = 0;
    while (offset < dump->len) {
        Record r;
        reader.record(offset, r);
        _current = &r;
        check();
        buildNode(r);
        check();
        offset = r.next;
    }
    // The record was local to the loop, so the pointer must go before anything can use it for an
    // error message.
    _current = nullptr;

    // A dump that ends inside open branches (its closing record lost) gets
    // every branch closed up to the root, without times; then the root is
    // written again with its final children count.
    while (_currentNode->_parent)
        closeBranch(nullptr);
    closeBranch(nullptr);

    // The totals are complete only now: each closing branch may still have added to its function.
    _dumper->dumpFunctionTable(_functions);
    _dumper->metadata().isFull = (KCTDump::flags(*dump) & KCTDump::FlagBufferFull) != 0;
    _dumper->metadata().isLite = false;
    _dumper->dumpMetadata(_dumper->metadata());

    for (auto& entry : _functions)
        delete entry.second;
    _functions.clear();
    _reader = nullptr;
}

void KCTTreeBuilder::buildNode(const Record& r)
{
    switch (r.type) {
    case KCTDump::TIME_STARTUP:
        createStartupNode(r);
        break;
    case KCTDump::TIME_SHUTDOWN:
        // One shutdown record ends every branch that is still open and serves as the closing time
        // for each of them.
        closeBranchUntilRoot(&r);
        break;
    case KCTDump::TIME_FUNCTION_CALL:
    case KCTDump::TIME_METHOD_CALL:
        createFunctionNode(r);
        break;
    case KCTDump::TIME_FUNCTION_RETURN:
    case KCTDump::TIME_FUNCTION_EXCEPTION:
        onFunctionReturn(r);
        break;
    case KCTDump::TIME_INCLUDE_CALL:
        createIncludeNode(r);
        break;
    case KCTDump::TIME_INCLUDE_RETURN:
    case KCTDump::TIME_INCLUDE_EXCEPTION:
        onIncludeReturn(r);
        break;
    case KCTDump::TIME_SAPI_WRITE_START:
        createSapiWriteNode(r);
        break;
    case KCTDump::TIME_SAPI_WRITE_END:
        // The root is never closed by a record: a stray end has nothing to end.
        if (_currentNode->_parent)
            closeBranch(nullptr);
        break;
    case KCTDump::TIME_SAPI_HEADER:
        onSapiHeader(r);
        break;
    case KCTDump::TIME_SAPI_SEND_HEADERS:
        onSapiSendHeaders(r);
        break;
    case KCTDump::TIME_SCRIPT_EXIT:
        addLeaf(new KCTNode(KCTNode::kScriptExit));
        break;
    case KCTDump::TIME_SCRIPT_ERROR:
        onScriptError(r);
        break;
    case KCTDump::TIME_CRASH:
        createCrashNode(r);
        break;
    case KCTDump::TIME_USER_EVENT:
        onUserEvent(r);
        break;
    default: // flush and kinds this reader does not know
        break;
    }
}

// Links only upwards: the parent counts the child but keeps no pointer to it, which is why a child
// can be deleted once it is written.
void KCTTreeBuilder::addChild(KCTNode* node)
{
    _currentNode->_childrenCount += 1;
    node->_parent = _currentNode;
}

// Takes ownership through _currentNode; closeBranch or release deletes the node. The root is at
// depth 0, so a startup node opened under it is at 1.
void KCTTreeBuilder::openBranch(KCTNode* node)
{
    addChild(node);
    _currentNode = node;
    _depth += 1;
}

// Takes ownership and destroys the node after writing it. It never becomes the current node, so
// nothing can be attached to it.
void KCTTreeBuilder::addLeaf(KCTNode* node)
{
    const std::unique_ptr<KCTNode> owned(node);
    addChild(node);
    _dumper->dumpNode(node, _depth);
}

// Finishes the current node: works out its figures, passes them to function and parent, writes it,
// then makes the parent current and deletes the node. The root is written but kept, as release
// frees it.
void KCTTreeBuilder::closeBranch(const Record* exitPoint)
{
    KCTNode* node = _currentNode;
    KCTNode* parent = node->_parent;
    // Without an opening or a closing record there is nothing to measure. This path serves the
    // root, crash nodes, output writes and branches whose end was lost; their figures stay 0 and
    // add nothing to the parent's _childrenTime, so a write's time remains in its caller's
    // exclusive time.
    if (!node->_hdr || !exitPoint) {
        _dumper->dumpNode(node, _depth);
        _depth -= 1;
        if (parent) {
            _currentNode = parent;
            delete node;
        }
        return;
    }

    // The opening record was framed when it was read; framing it again
    // cannot fail.
    Record open;
    _reader->record(uint64_t(node->_hdr - _reader->area()), open);
    // Stays 0 when either record carries no timestamp.
    uint64_t elapsed = 0;
    if (open.timestamp && exitPoint->timestamp) {
        if (_reader->freq() != 0) {
            const uint64_t delta = KCTDumpReader::load<uint64_t>(exitPoint->timestamp) -
                                   KCTDumpReader::load<uint64_t>(open.timestamp);
            elapsed = KCTDumpReader::ticksToMicros(delta, _reader->freq());
        } else {
            // Unsigned: the times of a damaged dump wrap instead of overflowing.
            const uint64_t seconds = KCTDumpReader::load<uint64_t>(exitPoint->timestamp) -
                                     KCTDumpReader::load<uint64_t>(open.timestamp);
            const uint64_t micros = KCTDumpReader::load<uint64_t>(exitPoint->timestamp + 8) -
                                    KCTDumpReader::load<uint64_t>(open.timestamp + 8);
            // The microsecond part may wrap below zero and the sum corrects it: from 10 s 900000
            // to 12 s 100000 gives 2 * 1000000 - 800000 = 1200000.
            elapsed = seconds * 1000000u + micros;
        }
    }
    node->_inclusive = qint64(elapsed);
    // Children have all closed by now, so _childrenTime is final: 500 inclusive with children of
    // 200 and 100 leaves 300.
    node->_exclusive = difference(node->_inclusive, node->_childrenTime);
    const uint64_t m0 = KCTDumpReader::memory(open);
    const uint64_t m1 = KCTDumpReader::memory(*exitPoint);
    // Only growth counts: 4096 to 6144 gives 2048, while a drop, or a zero reading on either side,
    // gives 0.
    node->_memory = (m0 != 0 && m1 != 0 && m0 < m1) ? qint64(m1 - m0) : 0;

    if (node->_type == KCTNode::kFunctionCall) {
        // Only the outermost open invocation of a function adds to its totals.
        KCTFunction* function = payloadOf<KCTNodeDataFunctionCall>(node)->_func;
        // onFunctionReturn lowers _depth before closing, so 0 means no other invocation is open.
        // When f runs 100 and calls itself for 60 of that, the inner return sees depth 1 and is
        // skipped, and the inclusive total grows by 100, not 160.
        if (function && function->_depth == 0) {
            function->_incl = sum(function->_incl, node->_inclusive);
            function->_excl = sum(function->_excl, node->_exclusive);
            function->_memory = sum(function->_memory, node->_memory);
        }
    }

    // Must precede the parent's own closing, which subtracts this sum from its inclusive time.
    if (parent)
        parent->_childrenTime = sum(parent->_childrenTime, node->_inclusive);
    _dumper->dumpNode(node, _depth);
    _depth -= 1;
    if (parent) {
        _currentNode = parent;
        delete node;
    }
}

// Passes the same record to each closeBranch, so all open branches end at one moment, innermost
// first. The root stays open.
void KCTTreeBuilder::closeBranchUntilRoot(const Record* exitPoint)
{
    while (_currentNode->_parent)
        closeBranch(exitPoint);
}

void KCTTreeBuilder::createStartupNode(const Record& r)
{
    auto node = newNode(KCTNode::kStartup, r.start);
    auto* data = payloadOf<KCTNodeDataStartup>(node.get());
    Cursor c = _reader->payload(r);
    data->setRequest(_reader->text(c.u64("startup record without request pointer"), "request text outside the dump"));
    // URL and host are optional trailing pointers: an 8-byte payload holds the request alone, 16
    // bytes add the URL and 24 the host.
    if (!c.atEnd()) {
        const char* url = _reader->text(c.u64("startup record cut inside the URL pointer"), "URL outside the dump");
        data->setUrl(url);
        if (url)
            _dumper->metadata().url = QString::fromUtf8(url);
    }
    if (!c.atEnd())
        data->setHost(_reader->text(c.u64("startup record cut inside the host pointer"), "host text outside the dump"));
    // The reads above note a failure instead of throwing, so this one check covers them all. It
    // stands before release(), while the node is still owned and would be freed by the exception.
    check();
    openBranch(node.release());
}

void KCTTreeBuilder::createFunctionNode(const Record& r)
{
    auto node = newNode(KCTNode::kFunctionCall, r.start);
    auto* data = payloadOf<KCTNodeDataFunctionCall>(node.get());
    Cursor c = _reader->payload(r);
    KCTFunction* function = getFunction(c.u64("call record without function pointer"));
    check();
    data->_func = function;
    // The function record is shared by all its calls. _depth counts the open invocations and is
    // lowered again by onFunctionReturn; _count only grows.
    if (function) {
        function->_depth += 1;
        if (function->_scope)
            data->_flags |= KCTNodeDataFunctionCall::kMethod;
        function->_count += 1;
    }
    if (KCTDump::hasLineno(r.word)) {
        node->setFile(_reader->text(c.u64("call record cut inside its location"), "call-site file outside the dump"));
        const int32_t line = c.i32("call record cut inside its location");
        // A negative line is stored as 0.
        node->setLine(line < 0 ? 0 : line);
    }
    if (!c.atEnd()) {
        // The order of reads is the record's layout: a method call has its $this value before the
        // argument count, a plain call starts with the count. A record may also end before either.
        if (r.type == KCTDump::TIME_METHOD_CALL)
            dumpValue(c, data->_this);
        if (!c.atEnd()) {
            const int32_t argCount = c.i32("call record cut inside its argument count");
            if (function)
                function->_argCount = argCount;
            // The count comes from the dump, so the loop also ends at the first failed read;
            // otherwise a damaged count could keep it running. A negative count reads no
            // arguments.
            for (int32_t i = 0; i < argCount && !_reader->failed(); ++i) {
                if (i > 0)
                    data->_args += QStringLiteral(", ");
                dumpValue(c, data->_args);
            }
        }
    }
    check();
    openBranch(node.release());
}

void KCTTreeBuilder::createIncludeNode(const Record& r)
{
    auto node = newNode(KCTNode::kInclude, r.start);
    Cursor c = _reader->payload(r);
    if (KCTDump::hasLineno(r.word)) {
        node->setFile(_reader->text(c.u64("include record cut inside its location"), "including file outside the dump"));
        node->setLine(c.i32("include record cut inside its location"));
    }
    // The included path follows the optional location, so it can be read only after that has been
    // consumed.
    payloadOf<KCTNodeDataIncludeCall>(node.get())
        ->setFilename(_reader->text(c.u64("include record without path pointer"), "included path outside the dump"));
    check();
    openBranch(node.release());
}

void KCTTreeBuilder::createSapiWriteNode(const Record& r)
{
    auto node = newNode(KCTNode::kSAPIWrite, r.start);
    auto* data = payloadOf<KCTNodeDataSapiWrite>(node.get());
    Cursor c = _reader->payload(r);
    if (KCTDump::hasLineno(r.word)) {
        data->_filename = _reader->text(c.u64("write record cut inside its location"), "output file outside the dump");
        data->_lineNumber = c.i32("write record cut inside its location");
    }
    // The length field is skipped, not used: the text is whatever remains of the record. A 20-byte
    // payload without location gives 16 bytes of text.
    c.take(4, "write record without its length field");
    const uint64_t size = c.remaining();
    dumpString(c.take(size, "write record cut"), int64_t(size), data->_str);
    check();
    openBranch(node.release());
}

void KCTTreeBuilder::createCrashNode(const Record& r)
{
    // The crash node has no opening record, so it is written first and without times. Every branch
    // around it then closes with the crash record as its end.
    openBranch(new KCTNode(KCTNode::kScriptCrash));
    closeBranchUntilRoot(&r);
}

void KCTTreeBuilder::onFunctionReturn(const Record& r)
{
    // Nothing is open: the root is never closed by a record.
    if (!_currentNode->_parent)
        return;
    if (_currentNode->_type == KCTNode::kFunctionCall) {
        auto* data = payloadOf<KCTNodeDataFunctionCall>(_currentNode);
        // Has to happen before closeBranch, which adds to the function's totals only at depth 0.
        if (data->_func)
            data->_func->_depth -= 1;
        // The first 8 bytes refer to the opening record, so only a longer payload carries a value.
        // It is decoded into a local and checked before it is stored, so a damaged value never
        // reaches the node.
        if (r.payloadSize > 8) {
            Cursor c = _reader->payload(r);
            c.take(8, "return record cut");
            QString value;
            dumpValue(c, value);
            check();
            (r.type == KCTDump::TIME_FUNCTION_RETURN ? data->_returnValue : data->_exception) = value;
        }
    }
    // The record ends the current branch whatever its kind; only the value above is limited to
    // function calls.
    closeBranch(&r);
}

void KCTTreeBuilder::onIncludeReturn(const Record& r)
{
    if (!_currentNode->_parent)
        return;
    // The exception follows the 8-byte reference to the include record, as
    // in every closing record of the dump format.
    if (r.type == KCTDump::TIME_INCLUDE_EXCEPTION && _currentNode->_type == KCTNode::kInclude && r.payloadSize > 8) {
        Cursor c = _reader->payload(r);
        c.take(8, "include exception record cut");
        QString value;
        dumpValue(c, value);
        check();
        payloadOf<KCTNodeDataIncludeCall>(_currentNode)->_exception = value;
    }
    closeBranch(&r);
}

void KCTTreeBuilder::onSapiHeader(const Record& r)
{
    auto node = newNode(KCTNode::kSAPIHeader, r.start);
    Cursor c = _reader->payload(r);
    const uint8_t replace = c.u8("header record without its operation byte");
    QString& str = payloadOf<KCTNodeDataSapiHeader>(node.get())->_str;
    str = QStringLiteral("HEADER ");
    if (replace != 0)
        str += QStringLiteral("REPLACE ");
    // The rest of the record is the header line. With the replace byte set, the text becomes:
    // HEADER REPLACE "X-A: 1".
    const uint64_t size = c.remaining();
    dumpString(c.take(size, "header record cut"), int64_t(size), str);
    check();
    addLeaf(node.release());
}

void KCTTreeBuilder::onSapiSendHeaders(const Record& r)
{
    auto node = newNode(KCTNode::kSAPISendHeaders, r.start);
    QString& str = payloadOf<KCTNodeDataSapiHeader>(node.get())->_str;
    str = QStringLiteral("SEND_HEADERS ");
    // An empty record leaves the bare prefix, without a pair of quotes.
    if (r.payloadSize > 0)
        dumpString(r.payload, r.payloadSize, str);
    addLeaf(node.release());
}

void KCTTreeBuilder::onScriptError(const Record& r)
{
    // Leaves are never closed, so no opening record is needed for timing.
    auto node = newNode(KCTNode::kScriptError, nullptr);
    auto* data = payloadOf<KCTNodeDataScriptError>(node.get());
    Cursor c = _reader->payload(r);
    if (KCTDump::hasLineno(r.word)) {
        data->_filename = _reader->text(c.u64("error record cut inside its location"), "error file outside the dump");
        data->_lineNumber = c.i32("error record cut inside its location");
    }
    data->_errorNo = c.i32("error record without its error number");
    // The search below reads straight from the cursor, so the reads before it must have succeeded.
    check();
    // The message must end inside the record.
    if (!std::memchr(c.pos(), 0, size_t(c.remaining())))
        _reader->fail("error message not terminated inside its record");
    check();
    // The message is not copied: it points into the dump, which must outlive the write in addLeaf.
    data->_errorMessage = reinterpret_cast<const char*>(c.pos());
    addLeaf(node.release());
}

void KCTTreeBuilder::onUserEvent(const Record& r)
{
    auto node = newNode(KCTNode::kMonitorEvent, nullptr);
    auto* data = payloadOf<KCTNodeDataUserEvent>(node.get());
    Cursor c = _reader->payload(r);
    data->_eventName = _reader->text(c.u64("event record without its name pointer"), "event name outside the dump");
    data->_eventNumber = c.i32("event record without its number");
    check();
    addLeaf(node.release());
}

// Resolves a function entry of the dump to the shared record for its name and class, creating it
// on first sight. It returns null when the entry cannot be resolved or a read failed, so callers
// run check() to tell damage from a call without a function.
KCTFunction* KCTTreeBuilder::getFunction(uint64_t pointer)
{
    const unsigned char* entry = _reader->resolve(pointer, KCTDump::FunctionEntrySize, "function entry outside the dump");
    if (!entry)
        return nullptr;
    const uint8_t type = entry[0];
    // File and first line sit in the longer entry of user functions.
    const bool readsLine = (type % 2) == 0;
    // The shorter size was enough for the type byte and name, but the line read below lies in the
    // longer entry, so that range is verified first.
    if (readsLine && !_reader->resolve(pointer, KCTDump::UserFunctionEntrySize, "function entry outside the dump"))
        return nullptr;
    const char* name = _reader->text(KCTDumpReader::load<uint64_t>(entry + KCTDump::FunctionNameOffset),
                                     "function name outside the dump");
    const uint64_t scope = KCTDumpReader::load<uint64_t>(entry + KCTDump::FunctionScopeOffset);
    const char* className = nullptr;
    if (scope) {
        const unsigned char* cls = _reader->resolve(scope, KCTDump::ClassEntryMinSize, "class entry outside the dump");
        if (cls)
            className = _reader->text(KCTDumpReader::load<uint64_t>(cls + KCTDump::ClassNameOffset),
                                      "class name outside the dump");
    }
    if (_reader->failed())
        return nullptr;

    QByteArray key(name);
    if (scope) {
        key.append(name);
        key.append(className);
    }
    // The lookup goes by text, not by entry address, so two entries with the same name and class
    // share one record and one set of totals.
    auto found = _functions.find(key);
    if (found != _functions.end())
        return found->second;

    auto function = std::make_unique<KCTFunction>();
    function->setName(name);
    function->setScope(className);
    if (type == KCTDump::UserFunction)
        function->setFile(_reader->text(KCTDumpReader::load<uint64_t>(entry + KCTDump::FunctionFileOffset),
                                        "function file outside the dump"));
    function->_line = readsLine ? KCTDumpReader::load<uint32_t>(entry + KCTDump::FunctionLineOffset) : 0;
    if (_reader->failed())
        return nullptr;
    // The plain pointer is taken before release() empties the owner; from here on the map owns the
    // record.
    KCTFunction* result = function.get();
    _functions.emplace(key, function.release());
    return result;
}

// Appends one tagged value to text and advances the cursor past it. Arrays recurse with nesting +
// 1 for both key and value. On failure the text may be left partial, so callers must check before
// keeping it.
void KCTTreeBuilder::dumpValue(Cursor& c, QString& text, int nesting)
{
    if (nesting > MaxValueNesting) {
        _reader->fail("values nest too deeply");
        return;
    }
    const uint8_t tag = c.u8("value cut before its type");
    if (_reader->failed())
        return;
    switch (tag) {
    case KCTDump::TagNull:
        text += QStringLiteral("null");
        break;
    case KCTDump::TagFalse:
    case KCTDump::TagTrue:
        // The byte after the tag decides the value; both tags take the same path.
        text += c.u8("boolean value cut") ? QStringLiteral("true") : QStringLiteral("false");
        break;
    case KCTDump::TagLong:
        text += QString::number(c.i64("integer value cut"));
        break;
    case KCTDump::TagDouble: {
        char number[64];
        // Ten significant digits are kept: one third prints as 0.3333333333.
        std::snprintf(number, sizeof number, "%.10g", c.f64("double value cut"));
        text += QString::fromLatin1(number);
        break;
    }
    case KCTDump::TagString: {
        const int32_t length = c.i32("string value cut");
        int64_t stored = length;
        // A negative length marks a shortened string: its size is the true length and the stored
        // length follows. With -500 and then 100, the output is string(500) and the 100 stored
        // bytes in quotes. Negating in 64 bits keeps the smallest 32-bit value from overflowing.
        if (length < 0) {
            stored = c.i32("cut string value without stored length");
            text += QStringLiteral("string(%1) ").arg(-int64_t(length));
        }
        const unsigned char* bytes = stored > 0 ? c.take(uint64_t(stored), "string value cut") : nullptr;
        dumpString(bytes, bytes ? stored : 0, text);
        break;
    }
    case KCTDump::TagArray: {
        const int32_t count = c.i32("array value cut");
        // A count of -1 marks an array whose contents were not recorded. Otherwise count pairs
        // follow, so two entries print as array(0 => "a", 1 => "b") and none as array().
        if (count == -1) {
            text += QStringLiteral("array(...)");
            break;
        }
        text += QStringLiteral("array(");
        for (int32_t i = 0; i < count && !_reader->failed(); ++i) {
            if (i > 0)
                text += QStringLiteral(", ");
            dumpValue(c, text, nesting + 1);
            text += QStringLiteral(" => ");
            dumpValue(c, text, nesting + 1);
        }
        text += QStringLiteral(")");
        break;
    }
    case KCTDump::TagObject: {
        const uint64_t cls = c.u64("object value cut");
        const uint32_t handle = c.u32("object value cut");
        // Kept only when the object has no class pointer. An entry that does not resolve gives an
        // empty name instead.
        QString className = QStringLiteral("Unknown");
        if (cls) {
            const unsigned char* entry = _reader->resolve(cls, KCTDump::ClassEntryMinSize, "class entry outside the dump");
            className = entry ? QString::fromUtf8(_reader->text(KCTDumpReader::load<uint64_t>(entry + KCTDump::ClassNameOffset),
                                                                "class name outside the dump"))
                              : QString();
        }
        // Both parts are filled in by one arg call, so a class name containing a placeholder is
        // not substituted again.
        text += QStringLiteral("object(%1#%2)").arg(className, QString::number(handle));
        break;
    }
    case KCTDump::TagResource: {
        const uint64_t typeName = c.u64("resource value cut");
        const int64_t number = c.i64("resource value cut");
        const QString name = typeName ? QString::fromUtf8(_reader->text(typeName, "resource type outside the dump"))
                                      : QStringLiteral("Unknown");
        text += QStringLiteral("resource(%1#%2)").arg(name, QString::number(number));
        break;
    }
    default:
        // The layout of an unknown tag is not known either, so nothing beyond the tag byte is
        // consumed.
        text += QStringLiteral("type(%1)").arg(int(tag));
        break;
    }
}

// Appends to text without clearing it, which lets callers put a prefix first. Empty or absent
// bytes give a bare pair of quotes.
void KCTTreeBuilder::dumpString(const unsigned char* str, int64_t len, QString& text)
{
    text += QLatin1Char('"');
    // No bytes when an earlier read of the record failed: the record is refused.
    if (len > 0 && str)
        text += QString::fromUtf8(dumpStringEx(str, len));
    text += QLatin1Char('"');
}

// Escapes byte by byte and leaves everything from 32 upwards unchanged except quote and backslash,
// so UTF-8 sequences survive for the decoding in dumpString. The bytes are unsigned; as signed
// values those above 127 would fall below 32 and be escaped.
QByteArray KCTTreeBuilder::dumpStringEx(const unsigned char* str, int64_t len)
{
    QByteArray out;
    out.reserve(int(len));
    for (int64_t i = 0; i < len; ++i) {
        const unsigned char ch = str[i];
        switch (ch) {
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '"':
            out.append("\\\"");
            break;
        default:
            if (ch < 32) {
                char octal[8];
                // The three fixed digits keep a following digit apart: byte 1 before the character
                // 7 gives \0017.
                std::snprintf(octal, sizeof octal, "\\%03o", unsigned(ch));
                out.append(octal);
            } else {
                out.append(char(ch));
            }
        }
    }
    return out;
}
