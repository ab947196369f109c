#ifndef KCTDUMPERBASE_H
#define KCTDUMPERBASE_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <map>

class KCTFunction;
class KCTNode;

/// A writer of call trees: receives every finished node, then the function
/// table, then the metadata, and finishes its output at flush. Writers report
/// failures as KException.
class KCTDumperBase
{
public:
    /// The function table: one entry per distinct function, in ascending byte
    /// order of the tree builder's keys.
    using Map_t = std::map<QByteArray, KCTFunction*>;

    struct Metadata
    {
        bool isFull = false; ///< the trace buffer ran full; the trace is cut short
        bool isLite = false; ///< the data comes from the light tracer
        QString url;
        QString _get;
        QString _post;
    };

    KCTDumperBase();
    virtual ~KCTDumperBase();
    KCTDumperBase(const KCTDumperBase&) = delete;
    KCTDumperBase& operator=(const KCTDumperBase&) = delete;

    /// The node is complete; `depth` is the builder's depth figure (0 for the
    /// root). The writer keeps no pointer to it.
    virtual void dumpNode(const KCTNode* node, int depth) = 0;
    virtual void dumpFunctionTable(const Map_t& functions) = 0;
    virtual void dumpMetadata(const Metadata& metadata) = 0;
    virtual void flush() = 0;

    Metadata& metadata() { return _metadata; }

protected:
    Metadata _metadata;
};

#endif // KCTDUMPERBASE_H
