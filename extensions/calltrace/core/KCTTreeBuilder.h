#ifndef KCTTREEBUILDER_H
#define KCTTREEBUILDER_H

#include "KCTDumpReader.h"
#include "KCTDumperBase.h"

#include <QtCore/QString>

class KCTNode;
class KCTFunction;

/// Turns one trace dump into a call tree in a single pass over its records
/// and streams the tree, node by node, to a writer: each node is handed over
/// once complete and released, the root first and again last, then the
/// function table and the metadata.
///
/// Every read is bounds-checked against the loaded dump (record area and
/// additional data): a truncated or damaged dump is refused with a KException
/// naming the record, never read past. Exceptions of the writer pass through.
class KCTTreeBuilder
{
public:
    KCTTreeBuilder();
    ~KCTTreeBuilder();
    KCTTreeBuilder(const KCTTreeBuilder&) = delete;
    KCTTreeBuilder& operator=(const KCTTreeBuilder&) = delete;

    /// `buf` is the record area behind the header, followed by the dump's
    /// additional data (`len` + `additional_data_len` bytes in all); it must
    /// stay loaded until the writer has stored everything.
    void buildTree(const kovo_monitor_dump_header* dump, const unsigned char* buf, KCTDumperBase& dumper);

    static bool isStartPoint(uint32_t recordWord);
    static bool isExitPoint(uint32_t recordWord);

private:
    using Record = KCTDumpReader::Record;
    using Cursor = KCTDumpReader::Cursor;

    void buildNode(const Record& r);
    void openBranch(KCTNode* node);
    void addChild(KCTNode* node);
    /// Hands a finished leaf to the writer and releases it.
    void addLeaf(KCTNode* node);
    void closeBranch(const Record* exitPoint);
    void closeBranchUntilRoot(const Record* exitPoint);
    void createStartupNode(const Record& r);
    void createFunctionNode(const Record& r);
    void createIncludeNode(const Record& r);
    void createSapiWriteNode(const Record& r);
    void createCrashNode(const Record& r);
    void onFunctionReturn(const Record& r);
    void onIncludeReturn(const Record& r);
    void onSapiHeader(const Record& r);
    void onSapiSendHeaders(const Record& r);
    void onScriptError(const Record& r);
    void onUserEvent(const Record& r);
    KCTFunction* getFunction(uint64_t pointer);
    void dumpValue(Cursor& c, QString& text, int nesting = 0);
    static void dumpString(const unsigned char* str, int64_t len, QString& text);
    static QByteArray dumpStringEx(const unsigned char* str, int64_t len);

    /// Refuses the dump when a read of the current record failed.
    void check();
    /// Releases the open branches and the function table.
    void release();

    KCTNode* _tree = nullptr;
    KCTNode* _currentNode = nullptr;
    const Record* _current = nullptr;
    qint32 _depth = 0;
    KCTDumperBase::Map_t _functions;
    KCTDumperBase* _dumper = nullptr;
    KCTDumpReader* _reader = nullptr;
};

#endif // KCTTREEBUILDER_H
