#ifndef RECORDINGDUMPER_H
#define RECORDINGDUMPER_H

#include "KCTDumperBase.h"
#include "KCTFunction.h"
#include "KCTNode.h"
#include "KCTNodeData.h"
#include "KCTNodeDataFunctionCall.h"
#include "KCTNodeDataIncludeCall.h"
#include "KCTNodeDataSapiHeader.h"
#include "KCTNodeDataSapiWrite.h"
#include "KCTNodeDataScriptError.h"

#include <QtCore/QList>
#include <QtCore/QString>

/// What the tree builder handed to a writer, in order.
struct Recording
{
    struct Node
    {
        qint64 id = 0;
        qint64 parentId = 0;
        int type = 0;
        int depth = 0;
        qint64 children = 0;
        qint64 inclusive = 0;
        qint64 exclusive = 0;
        qint64 memory = 0;
        QString preview;
        QString file;
        qint64 line = 0;
        // Function calls
        QString function;
        qint64 flags = 0;
        QString args, thisValue, returnValue, exception;
        // Includes, writes, headers and errors
        QString text;
    };
    struct Function
    {
        QByteArray key;
        QString name, scope, file;
        qint64 line, count, argCount, incl, excl, memory;
    };

    /// The nodes of one kind, in the order written.
    QList<Node> ofType(int type) const
    {
        QList<Node> result;
        for (const Node& n : nodes)
            if (n.type == type)
                result << n;
        return result;
    }
    /// The one node of a kind (the last written, for the root).
    Node only(int type) const
    {
        const QList<Node> all = ofType(type);
        return all.isEmpty() ? Node{} : all.last();
    }

    QList<Node> nodes;
    QList<Function> functions;
    QList<KCTDumperBase::Metadata> metadataWrites;
    bool tableWritten = false;
};

/// A writer that keeps what the tree builder handed over.
class RecordingDumper : public KCTDumperBase, public Recording
{
public:

    void dumpNode(const KCTNode* node, int depth) override
    {
        Node n;
        n.id = node->_id;
        n.parentId = node->_parent ? node->_parent->_id : -1;
        n.type = int(node->_type);
        n.depth = depth;
        n.children = node->_childrenCount;
        n.inclusive = node->_inclusive;
        n.exclusive = node->_exclusive;
        n.memory = node->_memory;
        n.preview = node->data() ? node->data()->getTextPreview() : node->getTextPreview();
        n.file = QString::fromUtf8(node->_filename);
        n.line = node->_lineNumber;
        if (node->_type == KCTNode::kFunctionCall) {
            auto* d = static_cast<const KCTNodeDataFunctionCall*>(node->data());
            n.function = d->_func ? QString::fromUtf8(d->_func->_name) : QString();
            n.flags = d->_flags;
            n.args = d->_args;
            n.thisValue = d->_this;
            n.returnValue = d->_returnValue;
            n.exception = d->_exception;
        } else if (node->_type == KCTNode::kInclude) {
            auto* d = static_cast<const KCTNodeDataIncludeCall*>(node->data());
            n.text = QString::fromUtf8(d->_filename);
            n.exception = d->_exception;
        } else if (node->_type == KCTNode::kSAPIWrite) {
            auto* d = static_cast<const KCTNodeDataSapiWrite*>(node->data());
            n.text = d->_str;
            n.file = QString::fromUtf8(d->_filename);
            n.line = d->_lineNumber;
        } else if (node->_type == KCTNode::kSAPIHeader || node->_type == KCTNode::kSAPISendHeaders) {
            n.text = static_cast<const KCTNodeDataSapiHeader*>(node->data())->_str;
        } else if (node->_type == KCTNode::kScriptError) {
            auto* d = static_cast<const KCTNodeDataScriptError*>(node->data());
            n.text = QString::fromUtf8(d->_errorMessage);
            n.file = QString::fromUtf8(d->_filename);
            n.line = d->_lineNumber;
            n.flags = d->_errorNo;
        }
        nodes << n;
    }
    void dumpFunctionTable(const Map_t& map) override
    {
        tableWritten = true;
        for (const auto& entry : map) {
            const KCTFunction* f = entry.second;
            functions << Function{entry.first,       QString::fromUtf8(f->_name), QString::fromUtf8(f->_scope),
                                  QString::fromUtf8(f->_file), f->_line,  f->_count,
                                  f->_argCount,      f->_incl,  f->_excl,   f->_memory};
        }
    }
    void dumpMetadata(const Metadata& m) override
    {
        metadataWrites << m;
    }
    void flush() override {}
};

#endif // RECORDINGDUMPER_H
