#include "kct_lite.h"

#include "CTFunctionNode.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "kct_report.h"
#include "kct_store.h"
#include "kovo_calltrace_blacklist_api.h"
#include "kovo_request.h"
#include "kovo_runtime.h"
#include "kovo_var.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Engine flag of a closure's function.
constexpr uint32_t ClosureFlag = KOVO_ACC_CLOSURE;
// Ancestors above the parent that the recursion test looks at.
constexpr int RecursionDepth = 18;

struct Profile {
    CTFunctionNode *root = nullptr;
    CTFunctionNode *current = nullptr;
    int32_t userIdCounter = 0;
    std::unordered_map<std::string, CTFunctionNode *> functionsMap;
};

Profile &profile()
{
    static Profile p;
    return p;
}

int64_t memoryUsage()
{
    return int64_t(kovo_memory_usage(0));
}

CTFunctionNode *openNode(CTFunctionNode::Type type, kovo_function *func)
{
    Profile &p = profile();
    CTFunctionNode *node = new CTFunctionNode(type, ++p.userIdCounter, p.current, func);
    node->memory = memoryUsage();
    node->incl_time = kovo_monitor_now();
    p.current->addChild(node);
    p.current = node;
    return node;
}

// Growth and duration of the current node, which then closes.
void closeNode(CTFunctionNode *node, kovo_monitor_timestamp now)
{
    const int64_t grown = memoryUsage() - node->memory;
    node->memory = grown > 0 ? grown : 0;
    node->incl_time = CTFunctionNode::subtract(now, node->incl_time);
    profile().current = node->parent;
}

bool isRecursive(const CTFunctionNode *node, const kovo_function *func)
{
    const CTFunctionNode *ancestor = node->parent;
    for (int i = 0; ancestor && i <= RecursionDepth; i++, ancestor = ancestor->parent) {
        if (ancestor->func && ancestor->func == func) {
            return true;
        }
    }
    return false;
}

// The first fold of a name makes the node its function's representative.
void startEntry(CTFunctionNode *node, const std::string &name)
{
    node->callCount = 1;
    node->exclTotal = node->excl_time;
    node->inclTotal = node->isRecursive() ? kovo_monitor_timestamp{0, 0} : node->incl_time;
    node->entryMemory = node->memory;
    if (node->type == CTFunctionNode::kTypeUserFunction && node->func) {
        const kovo_string *file = node->func->op_array.filename;
        node->_filename = file ? QByteArray(file->val, int(file->len)) : QByteArray();
        node->_lineNumber = int32_t(node->func->op_array.line_start);
    } else if (node->type == CTFunctionNode::kTypeInternal) {
        node->_filename = "<built-in>";
        node->_lineNumber = 0;
    }
    profile().functionsMap.emplace(name, node);
}

void addToEntry(CTFunctionNode *entry, const CTFunctionNode *node)
{
    entry->callCount++;
    entry->exclTotal = CTFunctionNode::add(entry->exclTotal, node->excl_time);
    if (!node->isRecursive()) {
        entry->inclTotal = CTFunctionNode::add(entry->inclTotal, node->incl_time);
    }
}

// Folds one node whose children are folded already.
void ct_process_function_node(CTFunctionNode *node)
{
    kovo_monitor_timestamp childrenSum = {0, 0};
    if (node->children) {
        for (CTFunctionNode *child : *node->children) {
            childrenSum = CTFunctionNode::add(childrenSum, child->incl_time);
        }
        node->excl_time = CTFunctionNode::subtract(node->incl_time, childrenSum);
    } else {
        node->excl_time = node->incl_time;
    }
    const QByteArray &full = node->fullname();
    const std::string name(full.constData(), size_t(full.size()));
    auto found = profile().functionsMap.find(name);
    CTFunctionNode *entry = node;
    if (found == profile().functionsMap.end()) {
        startEntry(node, name);
    } else {
        entry = found->second;
        addToEntry(entry, node);
    }
    if (node->children) {
        for (CTFunctionNode *child : *node->children) {
            entry->addCallee(child->fullname());
        }
    }
}

// Children before their parent, siblings in call order: calls fold in the
// order they returned. Without recursion, so deep call chains fold too.
void foldTree(CTFunctionNode *root)
{
    struct Frame {
        CTFunctionNode *node;
        CTFunctionNode::FunctionList_t::iterator next;
    };
    std::vector<Frame> stack;
    stack.push_back({root, root->children ? root->children->begin() : CTFunctionNode::FunctionList_t::iterator()});
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.node->children && top.next != top.node->children->end()) {
            CTFunctionNode *child = *top.next++;
            stack.push_back({child, child->children ? child->children->begin() : CTFunctionNode::FunctionList_t::iterator()});
            continue;
        }
        CTFunctionNode *done = top.node;
        stack.pop_back();
        ct_process_function_node(done);
    }
}

// What the privacy expressions match in a request text becomes '*'.
QByteArray masked(QByteArray text)
{
    KMaskingPairList_t *list = kovo_calltrace_is_blacklist_regex_matches_simple(text.constData(), text.size());
    for (KMaskingPairList_t *m = list; m; m = m->nextElement) {
        if (m->offset >= 0 && m->length > 0 && m->offset < text.size()) {
            const int length = m->length < text.size() - m->offset ? m->length : text.size() - m->offset;
            memset(text.data() + m->offset, '*', size_t(length));
        }
    }
    kovo_calltrace_masking_pair_free(&list);
    return text;
}

QByteArray calltrace_get_superglobal(const char *name)
{
    const size_t length = strlen(name);
    kovo_ping_auto_global(name, length);
    kval *value = kovo_hash_str_find(&EG(symbol_table), name, length);
    if (!value) {
        return QByteArray();
    }
    smart_str buffer = {nullptr, 0};
    php_serialize_data_t state;
    PHP_VAR_SERIALIZE_INIT(state);
    php_var_serialize(&buffer, value, &state);
    PHP_VAR_SERIALIZE_DESTROY(state);
    QByteArray text;
    if (buffer.s) {
        text = QByteArray(buffer.s->val, int(buffer.s->len));
        kovo_string_release(buffer.s);
    }
    const int zero = text.indexOf('\0');
    return zero >= 0 ? text.left(zero) : text;
}

void notifyFailure(const char *what, const char *path, int error)
{
    std::string message = what;
    message += " '";
    message += path ? path : "";
    message += "'. ";
    message += strerror(error);
    kovo_notify_dump_failure(message.c_str(), KCT_NOTIFY_DUMP_WRITE_FAILED);
}

} // namespace

void calltrace_cleanup_tree(void)
{
    Profile &p = profile();
    delete p.root;
    p.root = nullptr;
    p.current = nullptr;
    p.userIdCounter = 0;
    p.functionsMap.clear();
}

void calltrace_init_tree(void)
{
    calltrace_cleanup_tree();
    Profile &p = profile();
    p.root = new CTFunctionNode(CTFunctionNode::kTypeMain, ++p.userIdCounter, nullptr, nullptr);
    p.root->memory = memoryUsage();
    p.root->incl_time = kovo_monitor_now();
    p.current = p.root;
}

int calltrace_before_user_function(kovo_function *func)
{
    if (!profile().current) {
        return 1;
    }
    CTFunctionNode *node = openNode(CTFunctionNode::kTypeUserFunction, nullptr);
    if (func->common.fn_flags & ClosureFlag) {
        node->_flags = CTFunctionNode::kFlagClosure;
        const kovo_string *file = func->op_array.filename;
        node->_filename = file ? QByteArray(file->val, int(file->len)) : QByteArray();
        node->_lineNumber = int32_t(func->op_array.line_start);
    } else {
        node->func = func;
    }
    return 1;
}

void calltrace_after_user_function(kovo_function *func)
{
    CTFunctionNode *node = profile().current;
    if (!node || node->type != CTFunctionNode::kTypeUserFunction) {
        return;
    }
    const kovo_monitor_timestamp now = kovo_monitor_now();
    if (isRecursive(node, func)) {
        node->_flags |= CTFunctionNode::kFlagRecursive;
    }
    closeNode(node, now);
}

int calltrace_before_internal_function(kovo_function *func)
{
    if (profile().current) {
        openNode(CTFunctionNode::kTypeInternal, func);
    }
    return 1;
}

void calltrace_after_internal_function(kovo_function *func)
{
    (void)func;
    CTFunctionNode *node = profile().current;
    if (node) {
        closeNode(node, kovo_monitor_now());
    }
}

bool calltrace_dump_tree(int fd, const char *path)
{
    Profile &p = profile();
    if (!p.root) {
        ::close(fd);
        return false;
    }
    const int64_t grown = memoryUsage() - p.root->memory;
    p.root->memory = grown > 0 ? grown : 0;
    p.root->incl_time = CTFunctionNode::subtract(kovo_monitor_now(), p.root->incl_time);
    p.current = nullptr;
    foldTree(p.root);

    KJSONRoot document(KJSONElement::Object);
    KJSONElement top = document.toElement();
    top.append(QStringLiteral("url"), QString::fromUtf8(masked(QByteArray(kovo_get_current_request_url()))));
    top.appendNumber(QStringLiteral("duration"), CTFunctionNode::micros(p.root->incl_time));
    top.appendNumber(QStringLiteral("memory"), double(p.root->memory));
    KJSONElement request = KJSONElement::createObject(QStringLiteral("request"));
    request.append(QStringLiteral("_GET"), QString::fromUtf8(masked(calltrace_get_superglobal("_GET"))));
    request.append(QStringLiteral("_POST"), QString::fromUtf8(masked(calltrace_get_superglobal("_POST"))));
    top.append(request);
    KJSONElement functions = KJSONElement::createArray(QStringLiteral("functions"));
    for (const auto &entry : p.functionsMap) {
        functions.arrayAppend(entry.second->toJSON());
    }
    top.append(functions);

    char *text = top.formatRaw(true);
    const size_t length = text ? strlen(text) : 0;
    size_t written = 0;
    while (written < length) {
        const ssize_t n = write(fd, text + written, length - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += size_t(n);
    }
    const int error = errno;
    free(text);
    ::close(fd);
    if (written < length || !text) {
        notifyFailure("Failed to write dump file", path, error ? error : EIO);
        return false;
    }
    return true;
}

void kct_notify_lite_open_failure(const char *path, int error)
{
    notifyFailure("Failed to open dump file", path, error);
}
