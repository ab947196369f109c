#include "CTFunctionNode.h"

#include "KJSONElement.h"

#include <vector>

CTFunctionNode::CTFunctionNode(Type t, int32_t nodeId, CTFunctionNode *parentNode, kovo_function *function)
    : type(t), id(nodeId), parent(parentNode), func(function)
{
}

CTFunctionNode::~CTFunctionNode()
{
    // Deep call chains are freed without deep recursion: the subtree's nodes
    // are gathered first, each then deleted with its children list emptied.
    if (children) {
        std::vector<CTFunctionNode *> pending(children->begin(), children->end());
        delete children;
        children = nullptr;
        while (!pending.empty()) {
            CTFunctionNode *node = pending.back();
            pending.pop_back();
            if (node->children) {
                pending.insert(pending.end(), node->children->begin(), node->children->end());
                delete node->children;
                node->children = nullptr;
            }
            delete node;
        }
    }
    delete callees;
}

void CTFunctionNode::addChild(CTFunctionNode *child)
{
    if (!children) {
        children = new FunctionList_t;
    }
    children->push_back(child);
}

const QByteArray &CTFunctionNode::fullname()
{
    if (!_fullname.isEmpty()) {
        return _fullname;
    }
    if (type == kTypeMain) {
        _fullname = "{main}";
    } else if (isLambda()) {
        QByteArray name = "{closure}_" + _filename + "_at_" + QByteArray::number(_lineNumber);
        for (char &c : name) {
            if (c == '/' || c == ':' || c == '\\' || c == '.') {
                c = '_';
            }
        }
        _fullname = name;
    } else if (func) {
        const kovo_string *name = func->common.function_name;
        const kovo_class_entry *scope = func->common.scope;
        QByteArray text = name ? QByteArray(name->val, int(name->len)) : QByteArray();
        if (scope && scope->name) {
            text = QByteArray(scope->name->val, int(scope->name->len)) + "::" + text;
        }
        _fullname = text;
    }
    return _fullname;
}

void CTFunctionNode::addCallee(const QByteArray &name)
{
    if (!callees) {
        callees = new CalleeSet_t;
    }
    callees->insert(std::string(name.constData(), size_t(name.size())));
}

KJSONElement CTFunctionNode::toJSON() const
{
    KJSONElement object = KJSONElement::createObject(QString());
    object.append(QStringLiteral("name"), QString::fromUtf8(_fullname));
    object.appendNumber(QStringLiteral("mem"), double(entryMemory));
    object.appendNumber(QStringLiteral("exc"), micros(exclTotal));
    object.appendNumber(QStringLiteral("inc"), micros(inclTotal));
    object.append(QStringLiteral("call_count"), int(callCount));
    object.append(QStringLiteral("file"), QString::fromUtf8(_filename));
    object.append(QStringLiteral("line"), int(_lineNumber));
    if (callees) {
        QStringList names;
        for (const std::string &callee : *callees) {
            names << QString::fromUtf8(callee.data(), int(callee.size()));
        }
        object.append(QStringLiteral("callees"), names);
    }
    return object;
}

kovo_monitor_timestamp CTFunctionNode::subtract(kovo_monitor_timestamp a, kovo_monitor_timestamp b)
{
    kovo_monitor_timestamp d = {a.sec - b.sec, a.usec - b.usec};
    if (d.usec < 0) {
        d.sec -= 1;
        d.usec += 1000000;
    }
    return d;
}

kovo_monitor_timestamp CTFunctionNode::add(kovo_monitor_timestamp a, kovo_monitor_timestamp b)
{
    kovo_monitor_timestamp s = {a.sec + b.sec, a.usec + b.usec};
    if (s.usec > 1000000) {
        s.sec += 1;
        s.usec -= 1000000;
    }
    return s;
}
