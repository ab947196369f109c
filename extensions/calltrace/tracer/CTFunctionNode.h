#ifndef CTFUNCTIONNODE_H
#define CTFUNCTIONNODE_H

#include "kct_store.h"

#include <QtCore/QByteArray>

#include <list>
#include <set>
#include <string>

class KJSONElement;

/// One call of the lite profile's call tree. While the request runs a node
/// holds its call's start figures and, once returned, its duration and
/// memory growth. Folding turns the first node of each function name (its
/// representative) into that function's entry: call count, exclusive and
/// inclusive totals, callees.
class CTFunctionNode
{
public:
    enum Type : uint8_t { kTypeMain = 0, kTypeUserFunction = 1, kTypeInternal = 2 };
    enum Flag : uint64_t { kFlagRecursive = 1, kFlagClosure = 2 };

    using FunctionList_t = std::list<CTFunctionNode *>;
    using CalleeSet_t = std::set<std::string>;

    CTFunctionNode(Type type, int32_t id, CTFunctionNode *parent, kovo_function *func);
    /// Destroys the children (the whole subtree) as well.
    ~CTFunctionNode();

    uint8_t type;
    int32_t id;
    int32_t callCount = 0;
    CTFunctionNode *parent;
    kovo_function *func;
    int64_t memory = 0;
    kovo_monitor_timestamp incl_time = {0, 0};
    kovo_monitor_timestamp excl_time = {0, 0};
    QByteArray _fullname;
    FunctionList_t *children = nullptr;
    CalleeSet_t *callees = nullptr;
    QByteArray _filename;
    int32_t _lineNumber = 0;
    uint64_t _flags = 0;

    /// The function's figures once this node is its representative.
    kovo_monitor_timestamp exclTotal = {0, 0};
    kovo_monitor_timestamp inclTotal = {0, 0};
    int64_t entryMemory = 0;

    void addChild(CTFunctionNode *child);
    bool isLambda() const { return (_flags & kFlagClosure) != 0; }
    bool isRecursive() const { return (_flags & kFlagRecursive) != 0; }
    /// Computed once, then kept.
    const QByteArray &fullname();
    void addCallee(const QByteArray &name);
    /// This function's object of the profile document.
    KJSONElement toJSON() const;

    static kovo_monitor_timestamp subtract(kovo_monitor_timestamp a, kovo_monitor_timestamp b);
    static kovo_monitor_timestamp add(kovo_monitor_timestamp a, kovo_monitor_timestamp b);
    static double micros(kovo_monitor_timestamp t) { return double(t.usec + t.sec * 1000000); }

private:
    CTFunctionNode(const CTFunctionNode &) = delete;
    CTFunctionNode &operator=(const CTFunctionNode &) = delete;
};

#endif // CTFUNCTIONNODE_H
