#include "KovoHost.h"

#include "KovoCompiler.h"
#include "KovoScenarioReader.h"
#include "KovoStandins.h"
#include "kovo_internal.h"

#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

#include <QtCore/QJsonDocument>
#include <algorithm>

#include <dlfcn.h>
#include <errno.h>
#include <sys/time.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

namespace {

KovoHost *g_host = nullptr;
// The process that started the host: a child forked later does not end its modules.
pid_t g_hostProcess = 0;

// A host still started when the process exits ends its modules first, as the
// engine does before it exits, while the objects of the extensions it loaded
// still exist: registered after each start-up has loaded them, this runs
// before their static destructors (a host kept in a static object would
// otherwise shut the modules down over destroyed objects).
void shutdownAtExit()
{
    KovoHost *host = KovoHost::instance();
    if (host && g_hostProcess == getpid()) {
        host->shutdown();
    }
}

// The record of a module's request start or end, the same for every request:
// built once per module and kept (building a record entry costs more than
// many a module's whole request callback, which would blur what a benchmark
// measures of it). The name is checked, so an entry at a reused address is
// built afresh.
QJsonObject moduleEvent(const char *event, const kovo_module_entry *m)
{
    struct Entry {
        QByteArray name;
        QJsonObject record;
    };
    static QHash<QPair<const void *, QByteArray>, Entry> entries;
    const char *name = m->name ? m->name : "";
    Entry& entry = entries[qMakePair(static_cast<const void *>(m), QByteArray::fromRawData(event, int(strlen(event))))];
    if (entry.record.isEmpty() || entry.name != name) {
        entry.name = name;
        entry.record = QJsonObject{{"ev", QString::fromLatin1(event)}, {"module", QString::fromUtf8(name)}};
    }
    return entry.record;
}

size_t hostWrite(const char *str, size_t len)
{
    g_host->takeOutput(str, len);
    return len;
}

// The SAPI's flush and header slots: what a web server would do is recorded.
void hostFlush(void *server_context)
{
    KovoRecord::add({{"ev", "flush"},
                     {"body_bytes", g_host->bodyBytes()},
                     {"server_context", server_context != nullptr && server_context == SG(server_context)}});
}

// The record of a header operation, kept for the same operation and text:
// a page served from a cache sends the same header lines at every request,
// and building the entry anew would cost more than sending the line (a
// benchmark would charge the extension with the host's bookkeeping).
QJsonObject headerEvent(int op, const char *header, size_t len)
{
    static QHash<QPair<int, QByteArray>, QJsonObject> entries;
    const QByteArray text(header, int(len));
    const QPair<int, QByteArray> key(op, text);
    auto it = entries.constFind(key);
    if (it != entries.constEnd()) {
        return it.value();
    }
    if (entries.size() >= 256) {
        entries.clear();
    }
    return entries.insert(key, QJsonObject{{"ev", "header"}, {"op", op}, {"header", QString::fromUtf8(text)}}).value();
}

int hostHeaderHandler(sapi_header_struct *h, sapi_header_op_enum op, sapi_headers_struct *)
{
    if (KovoRecord::keep) {
        KovoRecord::add(headerEvent(int(op), h->header, h->header_len));
    }
    return SAPI_HEADER_ADD_FLAG;
}

int hostSendHeaders(sapi_headers_struct *headers)
{
    if (!KovoRecord::keep) {
        return SAPI_HEADER_DO_SEND;
    }
    QJsonObject e{{"ev", "send_headers"}, {"status", headers->http_response_code}};
    if (headers->http_status_line) {
        e.insert("status_line", QString::fromUtf8(headers->http_status_line));
    }
    KovoRecord::add(e);
    return SAPI_HEADER_DO_SEND;
}

void hostSendHeader(sapi_header_struct *, void *)
{
    // The headers go out with the response the host prints.
}

char *hostGetenv(char *name, size_t name_len)
{
    const KovoHostRequest *r = g_host->currentRequest();
    if (!r) {
        return nullptr;
    }
    return const_cast<char *>(r->serverValue(name, name_len));
}

void hostRegisterServerVariables(kval *track)
{
    const KovoHostRequest *r = g_host->currentRequest();
    if (!r) {
        return;
    }
    for (const auto& p : r->server) {
        kovo_add_assoc_stringl_ex(track, p.first.constData(), size_t(p.first.size()), p.second.constData(),
                                  size_t(p.second.size()));
    }
}

void addPair(kval *arr, QByteArray key, const QByteArray& value)
{
    // "a[]" appends to the array "a", "a[b]" sets its key "b".
    int open = key.indexOf('[');
    if (open > 0 && key.endsWith(']')) {
        QByteArray base = key.left(open);
        QByteArray sub = key.mid(open + 1, key.size() - open - 2);
        kval *inner = kovo_symtable_str_find(KV_ARR(arr), base.constData(), size_t(base.size()));
        if (!inner || !KV_IS_ARRAY(inner)) {
            kval a;
            kovo_array_init(&a);
            inner = kovo_symtable_str_update(KV_ARR(arr), base.constData(), size_t(base.size()), &a);
        }
        if (sub.isEmpty()) {
            kovo_add_next_index_stringl(inner, value.constData(), size_t(value.size()));
        } else {
            kovo_add_assoc_stringl_ex(inner, sub.constData(), size_t(sub.size()), value.constData(), size_t(value.size()));
        }
        return;
    }
    kovo_add_assoc_stringl_ex(arr, key.constData(), size_t(key.size()), value.constData(), size_t(value.size()));
}

QByteArray decode(QByteArray s)
{
    size_t n = php_url_decode(s.data(), size_t(s.size()));
    s.truncate(int(n));
    return s;
}

void parseQuery(const QByteArray& text, kval *arr)
{
    for (const QByteArray& piece : text.split('&')) {
        if (piece.isEmpty()) {
            continue;
        }
        int eq = piece.indexOf('=');
        QByteArray key = decode(eq < 0 ? piece : piece.left(eq));
        QByteArray value = eq < 0 ? QByteArray() : decode(piece.mid(eq + 1));
        if (!key.isEmpty()) {
            addPair(arr, key, value);
        }
    }
}

void setGlobal(const char *name, kval *value)
{
    kovo_hash_str_update(&EG(symbol_table), name, strlen(name), value);
}

kovo_bool createGet(kovo_string *name)
{
    kval a;
    kovo_array_init(&a);
    if (g_host->currentRequest()) {
        parseQuery(g_host->currentRequest()->query, &a);
    }
    setGlobal(name->val, &a);
    return 0;
}

kovo_bool createPost(kovo_string *name)
{
    kval a;
    kovo_array_init(&a);
    const KovoHostRequest *r = g_host->currentRequest();
    if (r && r->method == "POST" && r->contentType.startsWith("application/x-www-form-urlencoded")) {
        parseQuery(r->body, &a);
    }
    setGlobal(name->val, &a);
    return 0;
}

kovo_bool createCookie(kovo_string *name)
{
    kval a;
    kovo_array_init(&a);
    if (g_host->currentRequest()) {
        for (const auto& c : g_host->currentRequest()->cookies) {
            addPair(&a, c.first, decode(c.second));
        }
    }
    setGlobal(name->val, &a);
    return 0;
}

kovo_bool createEmpty(kovo_string *name)
{
    kval a;
    kovo_array_init(&a);
    setGlobal(name->val, &a);
    return 0;
}

kovo_bool createServer(kovo_string *name)
{
    kval a;
    kovo_array_init(&a);
    if (sapi_module.register_server_variables) {
        sapi_module.register_server_variables(&a);
    }
    setGlobal(name->val, &a);
    return 0;
}

kovo_bool createEnv(kovo_string *name)
{
    kval a;
    kovo_array_init(&a);
    if (g_host->currentRequest()) {
        for (const auto& e : g_host->currentRequest()->env) {
            kovo_add_assoc_stringl_ex(&a, e.first.constData(), size_t(e.first.size()), e.second.constData(),
                                      size_t(e.second.size()));
        }
    }
    setGlobal(name->val, &a);
    return 0;
}

kovo_bool createRequest(kovo_string *name)
{
    kval a;
    kovo_array_init(&a);
    for (const char *g : {"_GET", "_POST", "_COOKIE"}) {
        kovo_is_auto_global_str(g, strlen(g));
        kval *src = kovo_hash_str_find(&EG(symbol_table), g, strlen(g));
        if (src && KV_IS_ARRAY(src)) {
            kovo_hash_copy(KV_ARR(&a), KV_ARR(src));
        }
    }
    setGlobal(name->val, &a);
    return 0;
}

void runInclude(const KovoHostStep *s);

void superglobalStep(const KovoHostStep *s);
QByteArray pairText(const QJsonValue& val);

void hostOp(kovo_execute_data *ex, const kovo_op *op)
{
    const KovoHostStep *s = static_cast<const KovoHostStep *>(op->extra);
    switch (s->kind) {
    case KovoHostStep::MakeObject: {
        kovo_op *tmp = const_cast<kovo_op *>(op);
        QByteArray cls = s->value.value("$object").toString().toUtf8();
        kovo_class_entry *ce = kovo_lookup_class_str(cls.constData(), size_t(cls.size()));
        if (!ce) {
            ce = kovo_user_class(cls.constData(), size_t(cls.size()), nullptr, 0);
        }
        kovo_object_init_ex(&tmp->op1, ce);
        const QJsonObject props = s->value.value("props").toObject();
        for (auto it = props.begin(); it != props.end(); ++it) {
            kval v;
            kovo_json_to_kval(it.value(), &v);
            QByteArray k = it.key().toUtf8();
            kovo_update_property(nullptr, &tmp->op1, k.constData(), size_t(k.size()), &v);
            kovo_val_release(&v);
        }
        return;
    }
    case KovoHostStep::Include:
        runInclude(s);
        return;
    case KovoHostStep::NamedValue: {
        // A kept value is a variable of the script: the same value (object, resource) each time.
        kval *found = kovo_hash_str_find(&EG(symbol_table), s->text.constData(), size_t(s->text.size()));
        kovo_op *tmp = const_cast<kovo_op *>(op);
        if (found && KV_IS_INDIRECT(found)) {
            found = KV_INDIRECT(found);
        }
        if (!found || KV_IS_UNDEF(found)) {
            kovo_error(E_NOTICE, "Undefined variable: %s", s->text.constData());
            KVAL_NULL(&tmp->op1);
            return;
        }
        kovo_val_copy(&tmp->op1, kovo_val_deref(found));
        return;
    }
    case KovoHostStep::KeepValue: {
        kval *slot = KOVO_CALL_VAR_NUM(ex, op->result_var);
        if (KV_IS_UNDEF(slot)) {
            return; // the call threw
        }
        kovo_hash_str_update(&EG(symbol_table), s->text.constData(), size_t(s->text.size()), slot);
        KVAL_UNDEF(slot);
        return;
    }
    case KovoHostStep::MakeClosure:
        kovo_create_closure(&const_cast<kovo_op *>(op)->op1, s->function);
        return;
    case KovoHostStep::Crash:
        // The process dies by the signal, through whatever handler an extension installed.
        KovoRecord::add({{"ev", "crash"}, {"signal", s->level}});
        kill(getpid(), s->level);
        return;
    case KovoHostStep::Error: {
        const char *file = s->file.isEmpty() ? ex->func->op_array.filename->val : s->file.constData();
        kovo_error_at(s->level, file, s->line, "%s", s->text.constData());
        return;
    }
    case KovoHostStep::Elapse:
        kovo_host_clock_advance(s->amount);
        KovoRecord::add({{"ev", "elapse"}, {"us", s->amount}});
        return;
    case KovoHostStep::Memory:
        kovo_alloc_scripted(s->amount);
        return;
    case KovoHostStep::Dump: {
        kovo_is_auto_global_str(s->text.constData(), size_t(s->text.size()));
        kval *v = kovo_hash_str_find(&EG(symbol_table), s->text.constData(), size_t(s->text.size()));
        KovoRecord::add({{"ev", "dump"}, {"name", QString::fromUtf8(s->text)}, {"value", v ? kovo_kval_to_json(v) : QJsonValue()}});
        return;
    }
    case KovoHostStep::Note:
        KovoRecord::add({{"ev", "note"}, {"text", QString::fromUtf8(s->text)}});
        return;
    case KovoHostStep::Superglobal:
        superglobalStep(s);
        return;
    }
}

// A script's write, unset or read of a (super)global's element, as PHP code
// does it: $_SESSION["k"] = v makes the array when the variable is none.
// A defined variable of the function now running (a parameter, say), or null.
kval *localVariable(const QByteArray& name)
{
    kovo_execute_data *ex = EG(current_execute_data);
    if (!ex || !ex->func || !KOVO_USER_CODE(ex->func->type) || (ex->call_info & KOVO_CALL_CODE)) {
        return nullptr;
    }
    const kovo_op_array& op = ex->func->op_array;
    for (int i = 0; i < op.last_var; i++) {
        if (op.vars[i] && KSTR_LEN(op.vars[i]) == size_t(name.size())
            && memcmp(KSTR_VAL(op.vars[i]), name.constData(), size_t(name.size())) == 0) {
            kval *slot = KOVO_CALL_VAR_NUM(ex, i);
            return KV_IS_UNDEF(slot) ? nullptr : slot;
        }
    }
    return nullptr;
}

void superglobalStep(const KovoHostStep *s)
{
    const QByteArray& name = s->text;
    kovo_is_auto_global_str(name.constData(), size_t(name.size()));
    // A function's own variable comes before a global of the same name.
    kval *var = localVariable(name);
    if (!var) {
        var = kovo_hash_str_find(&EG(symbol_table), name.constData(), size_t(name.size()));
    }
    if (var) {
        KVAL_DEREF(var);
    }
    const bool hasKey = s->value.contains("key");
    // An array shared with another holder (or a compiled literal) is separated before it changes.
    if (s->level < 2 && hasKey && var && KV_IS_ARRAY(var) && (!kovo_val_is_refcounted(var) || kovo_val_refcount(var) > 1)) {
        kval copy;
        kovo_val_dup(&copy, var);
        kovo_val_release(var);
        *var = copy;
    }
    const QByteArray key = pairText(s->value.value("key"));
    if (s->level == 0) {
        if (!hasKey) {
            kval v;
            kovo_json_to_kval(s->value.value("value"), &v);
            kovo_hash_str_update(&EG(symbol_table), name.constData(), size_t(name.size()), &v);
            return;
        }
        if (!var || !KV_IS_ARRAY(var)) {
            kval a;
            kovo_array_init(&a);
            var = kovo_hash_str_update(&EG(symbol_table), name.constData(), size_t(name.size()), &a);
        }
        kval v;
        kovo_json_to_kval(s->value.value("value"), &v);
        kovo_symtable_str_update(KV_ARR(var), key.constData(), size_t(key.size()), &v);
        return;
    }
    if (s->level == 1) {
        if (!hasKey) {
            kovo_hash_str_del(&EG(symbol_table), name.constData(), size_t(name.size()));
        } else if (var && KV_IS_ARRAY(var)) {
            kovo_symtable_str_del(KV_ARR(var), key.constData(), size_t(key.size()));
        }
        return;
    }
    kval *v = var;
    if (hasKey) {
        v = var && KV_IS_ARRAY(var) ? kovo_symtable_str_find(KV_ARR(var), key.constData(), size_t(key.size())) : nullptr;
    }
    QJsonObject e{{"ev", "read"}, {"name", QString::fromUtf8(name)}, {"value", v ? kovo_kval_to_json(v) : QJsonValue()}};
    if (hasKey) {
        e.insert("key", QString::fromUtf8(key));
    }
    KovoRecord::add(e);
}

// Raises what compiling a file reports, with the compiler globals saying
// which file compiles: an error's file is the compiled file name itself.
void raiseCompileDiagnostics(kovo_string *file, const QList<KovoHostStep> *list)
{
    CG(in_compilation) = 1;
    CG(compiled_filename) = file;
    for (int i = 0; i < list->size(); i++) {
        const KovoHostStep& d = list->at(i);
        CG(lineno) = d.line;
        kovo_error(d.level, "%s", d.text.constData());
    }
    CG(in_compilation) = 0;
    CG(compiled_filename) = nullptr;
    CG(lineno) = 0;
}

const char *includeName(uint32_t kind)
{
    switch (kind) {
    case KOVO_INCLUDE_ONCE: return "include_once";
    case KOVO_REQUIRE: return "require";
    case KOVO_REQUIRE_ONCE: return "require_once";
    default: return "include";
    }
}

// An include or eval: the _once kinds skip files included before; a missing
// file warns (include) or ends the request (require); the code compiles,
// reporting what compiling it reports, and runs in a frame of its own.
void runInclude(const KovoHostStep *s)
{
    const char *path = s->text.constData();
    size_t len = size_t(s->text.size());
    uint32_t kind = uint32_t(s->level);
    const char *name = includeName(kind);
    if ((kind & (KOVO_INCLUDE_ONCE | KOVO_REQUIRE_ONCE)) && kovo_hash_str_exists(&EG(included_files), path, len)) {
        return;
    }
    if (s->missing) {
        kovo_error(E_WARNING, "%s(%s): failed to open stream: No such file or directory", name, path);
        if (kind & (KOVO_REQUIRE | KOVO_REQUIRE_ONCE)) {
            kovo_error(E_COMPILE_ERROR, "%s(): Failed opening required '%s' (include_path='.:/usr/share/php')", name, path);
        } else {
            kovo_error(E_WARNING, "%s(): Failed opening '%s' for inclusion (include_path='.:/usr/share/php')", name, path);
        }
        return;
    }
    if (s->fromDisk) {
        kovo_file_handle fh;
        kovo_stream_init_filename(&fh, path);
        kovo_op_array *code = kovo_compile_file(&fh, int(kind));
        kovo_file_handle_dtor(&fh);
        if (!code) {
            return;
        }
        kovo_hash_str_add_empty_element(&EG(included_files), path, len);
        kval rv;
        KVAL_UNDEF(&rv);
        kovo_execute(code, &rv);
        kovo_val_release(&rv);
        kovo_destroy_op_array(code);
        return;
    }
    raiseCompileDiagnostics(s->code->filename, &s->diagnostics);
    if (!(kind & KOVO_EVAL)) {
        kovo_hash_str_add_empty_element(&EG(included_files), path, len);
    }
    kval rv;
    KVAL_UNDEF(&rv);
    kovo_execute(s->code, &rv);
    kovo_val_release(&rv);
}

// Files compiled from disk during the request, with the functions they defined.
struct DiskCode {
    KovoCompiler *compiler;
    QList<KovoCompiler::Function> functions;
    kovo_op_array *handed = nullptr; // the file's code, until its caller destroys it
};
QList<DiskCode> g_diskCode;

// The engine destroys an op array: forget it was handed out, free its steps.
void hostOpArrayDtor(kovo_op_array *op)
{
    for (DiskCode& d : g_diskCode) {
        if (d.handed == op) {
            d.handed = nullptr;
        }
    }
    KovoCompiler::freeHostData(op);
}

// The host's compiler behind the engine's compile_file: a file whose text is
// a list of steps (or {"script": [steps]}). Text that is no such list is a
// parse error, as PHP code with a syntax error is.
// The request's main code while it passes a compile hook an extension
// installed: the engine's compile_file at the end of the chain hands it out.
kovo_op_array *g_mainHandOut = nullptr;
const char *g_mainName = nullptr;

kovo_op_array *compileFromDisk(const char *text, size_t len, const char *filename, int)
{
    if (g_mainHandOut && strcmp(filename, g_mainName) == 0) {
        kovo_op_array *main = g_mainHandOut;
        g_mainHandOut = nullptr;
        return main;
    }
    kovo_string *file = kovo_string_init_interned(filename, strlen(filename), 1);
    KovoCompiler *compiler = new KovoCompiler(nullptr);
    g_diskCode.append(DiskCode{compiler, {}, nullptr});
    // Errors are raised once the Qt values are gone: a fatal one jumps out of here.
    char message[2048];
    int level = 0;
    kovo_op_array *code = nullptr;
    {
        QJsonArray steps;
        QString error;
        if (!KovoScenarioReader::readSteps(QByteArray(text, int(len)), QString::fromUtf8(filename), &steps, &error)) {
            level = E_PARSE;
            snprintf(message, sizeof message, "syntax error, %s", error.toUtf8().constData());
        } else if (!(code = compiler->compile(steps, QByteArray(filename), &error))) {
            level = E_COMPILE_ERROR;
            snprintf(message, sizeof message, "%s", error.toUtf8().constData());
        }
    }
    if (level == E_PARSE) {
        CG(in_compilation) = 1;
        CG(compiled_filename) = file;
        CG(lineno) = 1;
        kovo_error(E_PARSE, "%s", message);
        CG(in_compilation) = 0;
        CG(compiled_filename) = nullptr;
        return nullptr;
    }
    if (level) {
        kovo_error(E_COMPILE_ERROR, "%s", message);
        return nullptr;
    }
    for (const auto& f : compiler->functions()) {
        if (f.closure) {
            continue;
        }
        kovo_hash_table *table = f.scope ? &f.scope->function_table : EG(function_table);
        if (!kovo_hash_str_add_ptr(table, f.lowerName.constData(), size_t(f.lowerName.size()), f.op)) {
            kovo_error_at(E_COMPILE_ERROR, filename, f.op->line_start, "Cannot redeclare %s()", f.lowerName.constData());
            return nullptr;
        }
        g_diskCode.last().functions.append(f);
    }
    raiseCompileDiagnostics(file, &compiler->diagnostics());
    compiler->release(code);
    g_diskCode.last().handed = code;
    return code;
}

void forgetDiskCode()
{
    // Code a bailout kept its caller from destroying.
    for (int i = 0; i < g_diskCode.size(); i++) {
        if (kovo_op_array *op = g_diskCode[i].handed) {
            kovo_destroy_op_array(op);
        }
    }
    for (const DiskCode& d : g_diskCode) {
        for (const auto& f : d.functions) {
            kovo_hash_table *table = f.scope ? &f.scope->function_table : EG(function_table);
            kovo_hash_str_del(table, f.lowerName.constData(), size_t(f.lowerName.size()));
        }
        delete d.compiler;
    }
    g_diskCode.clear();
}

// The record of a bailout in a phase (a literal name), built once per
// phase: a page served from a cache leaves every request's compile through
// the bailout.
QJsonObject bailoutEvent(const char *phase)
{
    static QHash<QByteArray, QJsonObject> entries;
    const QByteArray name = QByteArray::fromRawData(phase, int(strlen(phase)));
    auto it = entries.constFind(name);
    if (it != entries.constEnd()) {
        return it.value();
    }
    return entries.insert(QByteArray(phase), QJsonObject{{"ev", "bailout"}, {"phase", phase}}).value();
}

// Runs engine code with a bailout target; a bailout is recorded.
template <typename F>
bool guarded(const char *phase, const F& f)
{
    volatile bool ok = true;
    kovo_try {
        f();
    } kovo_catch {
        ok = false;
        if (KovoRecord::keep) {
            KovoRecord::add(bailoutEvent(phase));
        }
    } kovo_end_try;
    return ok;
}

QByteArray pairText(const QJsonValue& val)
{
    if (val.isObject() && val.toObject().contains("$float")) {
        char buf[64];
        return QByteArray(buf, int(kovo_format_double(buf, sizeof buf, val.toObject().value("$float").toDouble(), 14, 'E')));
    }
    return val.isString() ? val.toString().toUtf8()
           : val.isBool() ? QByteArray(val.toBool() ? "1" : "")
           : val.isDouble() ? QByteArray::number(val.toDouble(), 'g', 17)
           : QByteArray();
}

// The entries of an object (in the order of its keys), or of a list of
// [name, value] pairs (in its own order, names may repeat). `nulls` gets the
// names whose value is null.
void pairsFrom(const QJsonValue& v, KovoHostRequest::Pairs *out, QList<QByteArray> *nulls = nullptr)
{
    auto add = [&](const QString& key, const QJsonValue& val) {
        if (val.isNull() && nulls) {
            nulls->append(key.toUtf8());
            return;
        }
        out->append(qMakePair(key.toUtf8(), pairText(val)));
    };
    if (v.isArray()) {
        for (const QJsonValue& p : v.toArray()) {
            const QJsonArray pair = p.toArray();
            add(pair.at(0).toString(), pair.at(1));
        }
        return;
    }
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
        add(it.key(), it.value());
    }
}

// A step of the process between requests: files the next request finds, and
// time that passes.
void runBetweenStep(const QJsonObject& step)
{
    QJsonObject rec{{"ev", "between"}};
    QString error;
    if (step.contains("write")) {
        QString path = step.value("write").toString();
        QFile f(path);
        QByteArray content = step.value("content").toString().toUtf8();
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size()) {
            error = f.errorString();
        }
        rec.insert("write", path);
    } else if (step.contains("touch")) {
        QByteArray path = QFile::encodeName(step.value("touch").toString());
        QFile f(QString::fromLocal8Bit(path));
        // Created when missing; its times are those of the scripted clock.
        struct timeval times[2];
        gettimeofday(&times[0], nullptr);
        times[1] = times[0];
        if (!f.open(QIODevice::Append) || utimes(path.constData(), times) != 0) {
            error = f.error() != QFileDevice::NoError ? f.errorString() : QString::fromLocal8Bit(strerror(errno));
        }
        rec.insert("touch", QString::fromLocal8Bit(path));
    } else if (step.contains("remove")) {
        QString path = step.value("remove").toString();
        QFile f(path);
        if (f.exists() && !f.remove()) {
            error = f.errorString();
        }
        rec.insert("remove", path);
    } else {
        bool ms = step.contains("elapse_ms");
        QJsonValue amount = step.value(ms ? "elapse_ms" : "elapse_us");
        double d = (amount.isObject() ? amount.toObject().value("$float") : amount).toDouble();
        qint64 us = qint64(qBound(0.0, ms ? d * 1000 : d, 1e13));
        kovo_host_clock_advance(us);
        rec.insert("us", us);
    }
    rec.insert("ok", error.isEmpty());
    if (!error.isEmpty()) {
        rec.insert("error", error);
    }
    KovoRecord::add(rec);
}

void setPair(KovoHostRequest::Pairs *list, const QByteArray& key, const QByteArray& value)
{
    for (auto& p : *list) {
        if (p.first == key) {
            p.second = value;
            return;
        }
    }
    list->append(qMakePair(key, value));
}

// Length-framed JSON between the host and its workers. Every byte is moved,
// resuming after interruptions and short transfers.
bool transferAll(int fd, char *data, size_t len, bool out)
{
    while (len) {
        ssize_t n = out ? write(fd, data, len) : read(fd, data, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        len -= size_t(n);
    }
    return true;
}

bool sendMessage(int fd, const QJsonObject& o)
{
    QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
    uint32_t len = uint32_t(text.size());
    return transferAll(fd, reinterpret_cast<char *>(&len), sizeof len, true) && transferAll(fd, text.data(), len, true);
}

bool receiveMessage(int fd, QJsonObject *o)
{
    uint32_t len;
    if (!transferAll(fd, reinterpret_cast<char *>(&len), sizeof len, false)) {
        return false;
    }
    QByteArray text(int(len), Qt::Uninitialized);
    if (!transferAll(fd, text.data(), len, false)) {
        return false;
    }
    *o = QJsonDocument::fromJson(text).object();
    return true;
}

const char *signalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGILL: return "SIGILL";
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    default: return "signal";
    }
}

} // namespace

QByteArray KovoHostRequest::cookieHeader() const
{
    QByteArray h;
    for (const auto& c : cookies) {
        if (!h.isEmpty()) {
            h += "; ";
        }
        h += c.first + "=" + c.second;
    }
    return h;
}

const QByteArray *KovoHostRequest::serverVar(const QByteArray& name) const
{
    for (const auto& p : server) {
        if (p.first == name) {
            return &p.second;
        }
    }
    return nullptr;
}

namespace {
// Up to the first 8 bytes of a name, the rest zero.
quint64 nameHead(const char *name, size_t length)
{
    quint64 head = 0;
    if (length >= sizeof head) {
        memcpy(&head, name, sizeof head);
    } else {
        memcpy(&head, name, length);
    }
    return head;
}
} // namespace

const char *KovoHostRequest::serverValue(const char *name, size_t length) const
{
    if (!_serverIndexed) {
        const int count = server.size();
        _serverIndex.resize(size_t(count));
        std::fill(_firstOfLength, _firstOfLength + LengthChains, -1);
        // From the last, so that each chain keeps the order of the list and
        // the first of two equal names is found, as a scan would find it.
        for (int i = count - 1; i >= 0; --i) {
            const QByteArray& key = server.at(i).first;
            const size_t size = size_t(key.size());
            int& first = _firstOfLength[size % LengthChains];
            _serverIndex[size_t(i)] = {nameHead(key.constData(), size), size, key.constData(),
                                       server.at(i).second.constData(), first};
            first = i;
        }
        _serverIndexed = true;
    }
    const quint64 head = nameHead(name, length);
    for (int i = _firstOfLength[length % LengthChains]; i >= 0;) {
        const ServerEntry& e = _serverIndex[size_t(i)];
        if (e.length == length && e.head == head
            && (length <= sizeof head || memcmp(e.name + sizeof head, name + sizeof head, length - sizeof head) == 0)) {
            return e.value;
        }
        i = e.next;
    }
    return nullptr;
}

bool KovoHost::parseRequest(const QJsonObject& json, KovoHostRequest *r, QString *error)
{
    r->method = json.value("method").toString("GET").toUpper().toUtf8();
    r->uri = json.value("uri").toString("/").toUtf8();
    int q = r->uri.indexOf('?');
    r->query = json.contains("query") ? json.value("query").toString().toUtf8() : (q >= 0 ? r->uri.mid(q + 1) : QByteArray());
    r->body = json.value("body").toString().toUtf8();
    r->file = json.value("file").toString("/var/www/html/index.php").toUtf8();
    r->documentRoot = json.value("document_root").toString(QFileInfo(QString::fromUtf8(r->file)).path()).toUtf8();
    r->contentType = json.value("content_type").toString().toUtf8();
    if (r->contentType.isEmpty() && r->method == "POST" && !r->body.isEmpty()) {
        r->contentType = "application/x-www-form-urlencoded";
    }
    pairsFrom(json.value("headers"), &r->headers);
    pairsFrom(json.value("cookies"), &r->cookies);
    pairsFrom(json.value("env"), &r->env);
    pairsFrom(json.value("ini"), &r->perdirIni);
    r->returns = json.value("returns").toObject();
    r->debugSession = json.value("debug_session").toBool();
    if (!json.value("script").isArray() && json.contains("script")) {
        *error = QStringLiteral("\"script\" must be an array of steps");
        return false;
    }
    r->script = json.value("script").toArray();
    r->before = json.value("before").toArray();
    for (const auto& h : r->headers) {
        if (h.first.toLower() == "cookie") {
            for (const QByteArray& c : h.second.split(';')) {
                int eq = c.indexOf('=');
                if (eq > 0) {
                    r->cookies.append(qMakePair(c.left(eq).trimmed(), c.mid(eq + 1).trimmed()));
                }
            }
        }
    }
    // The server variables a web server passes, then the scenario's own.
    QByteArray scriptName = r->file.startsWith(r->documentRoot) ? r->file.mid(r->documentRoot.size()) : r->file;
    QByteArray host = "localhost";
    for (const auto& h : r->headers) {
        if (h.first.toLower() == "host") {
            host = h.second;
        }
    }
    KovoHostRequest::Pairs& s = r->server;
    setPair(&s, "REQUEST_METHOD", r->method);
    setPair(&s, "REQUEST_URI", r->uri);
    setPair(&s, "QUERY_STRING", r->query);
    setPair(&s, "SCRIPT_FILENAME", r->file);
    setPair(&s, "SCRIPT_NAME", scriptName);
    setPair(&s, "PHP_SELF", scriptName);
    setPair(&s, "DOCUMENT_ROOT", r->documentRoot);
    setPair(&s, "SERVER_NAME", host.split(':').first());
    setPair(&s, "SERVER_PORT", "80");
    setPair(&s, "SERVER_PROTOCOL", "HTTP/1.1");
    setPair(&s, "REMOTE_ADDR", "127.0.0.1");
    QList<QByteArray> seen;
    for (const auto& h : r->headers) {
        QByteArray name = "HTTP_" + h.first.toUpper().replace('-', '_');
        if (name == "HTTP_CONTENT_TYPE" || name == "HTTP_CONTENT_LENGTH") {
            continue;
        }
        // A header sent more than once reaches the script as one value, joined as web servers do.
        const QByteArray *earlier = seen.contains(name) ? r->serverVar(name) : nullptr;
        setPair(&s, name, earlier ? *earlier + ", " + h.second : h.second);
        seen.append(name);
    }
    if (!r->cookies.isEmpty()) {
        setPair(&s, "HTTP_COOKIE", r->cookieHeader());
    }
    if (!r->body.isEmpty()) {
        setPair(&s, "CONTENT_TYPE", r->contentType);
        setPair(&s, "CONTENT_LENGTH", QByteArray::number(r->body.size()));
    }
    KovoHostRequest::Pairs server;
    QList<QByteArray> removed;
    pairsFrom(json.value("server"), &server, &removed);
    for (const QByteArray& key : removed) {
        for (int i = 0; i < s.size(); i++) {
            if (s[i].first == key) {
                s.removeAt(i);
                break;
            }
        }
    }
    for (const auto& p : server) {
        setPair(&s, p.first, p.second);
    }
    return true;
}

KovoHost::KovoHost(const Options& options)
    : _options(options)
{
    g_host = this;
}

KovoHost::~KovoHost()
{
    if (_started) {
        shutdown();
    }
    g_host = nullptr;
}

KovoHost *KovoHost::instance()
{
    return g_host;
}

QJsonArray KovoHost::takeRecord()
{
    return KovoRecord::take();
}

bool KovoHost::opcacheEnabled() const
{
    return kovo_standin_opcache_enabled();
}

void KovoHost::registerSuperglobals()
{
    struct {
        const char *name;
        kovo_bool jit;
        kovo_auto_global_callback cb;
    } globals[] = {{"_GET", 0, createGet},      {"_POST", 0, createPost},   {"_COOKIE", 0, createCookie},
                   {"_FILES", 0, createEmpty},  {"_SERVER", 1, createServer}, {"_ENV", 1, createEnv},
                   {"_REQUEST", 1, createRequest}};
    for (const auto& g : globals) {
        kovo_register_auto_global(kovo_string_init_interned(g.name, strlen(g.name), 1), g.jit, g.cb);
    }
}

bool KovoHost::loadEngineExtension(const QString& path, QString *error)
{
    QByteArray file = QFile::encodeName(path);
    void *handle = dlopen(file.constData(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        *error = QStringLiteral("Failed loading %1: %2").arg(path, QString::fromLocal8Bit(dlerror()));
        return false;
    }
    auto *info = static_cast<kovo_extension_version_info *>(dlsym(handle, "extension_version_info"));
    auto *ext = static_cast<kovo_extension *>(dlsym(handle, "kovo_extension_entry"));
    if (!info || !ext) {
        *error = QStringLiteral("%1 is not an engine extension (no kovo_extension_entry or extension_version_info)").arg(path);
        dlclose(handle);
        return false;
    }
    int own = kovo_engine_extension_api_no();
    if (info->kovo_extension_api_no != KOVO_EXTENSION_API_NO_71 && info->kovo_extension_api_no != KOVO_EXTENSION_API_NO_72) {
        *error = QStringLiteral("%1 was built for engine extension API %2, which this engine does not speak")
                     .arg(path, QString::number(info->kovo_extension_api_no));
        dlclose(handle);
        return false;
    }
    QJsonObject rec{{"ev", "load"},
                    {"kind", "engine_extension"},
                    {"name", QString::fromUtf8(ext->name ? ext->name : "")},
                    {"api", info->kovo_extension_api_no},
                    {"build_id", QString::fromUtf8(info->build_id ? info->build_id : "")},
                    {"compat", ext->reserved8 != nullptr}};
    if (info->kovo_extension_api_no != own) {
        // Both API generations are accepted; the difference is only logged.
        rec.insert("api_mismatch", own);
        if (ext->api_no_check) {
            rec.insert("api_no_check", ext->api_no_check(own));
        }
    }
    if (info->build_id && strcmp(info->build_id, kovo_engine_extension_build_id()) != 0 && ext->build_id_check) {
        rec.insert("build_id_check", ext->build_id_check(kovo_engine_extension_build_id()));
    }
    KovoRecord::add(rec);
    kovo_register_extension(ext, handle);
    return true;
}

bool KovoHost::loadModule(const QString& path, QString *error)
{
    QByteArray file = QFile::encodeName(path);
    if (!file.contains('/') && PG(extension_dir) && *PG(extension_dir)) {
        file = QByteArray(PG(extension_dir)) + "/" + file;
    }
    void *handle = dlopen(file.constData(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        *error = QStringLiteral("Failed loading %1: %2").arg(path, QString::fromLocal8Bit(dlerror()));
        return false;
    }
    typedef kovo_module_entry *(*GetModule)(void);
    GetModule get = reinterpret_cast<GetModule>(dlsym(handle, "get_module"));
    if (!get) {
        *error = QStringLiteral("%1 is not an engine module (no get_module)").arg(path);
        dlclose(handle);
        return false;
    }
    kovo_module_entry *m = get();
    QJsonObject rec{{"ev", "load"}, {"kind", "module"}, {"name", QString::fromUtf8(m->name)}, {"api", int(m->api_no)}};
    if (m->api_no != KOVO_MODULE_API_NO_71 && m->api_no != KOVO_MODULE_API_NO_72) {
        *error = QStringLiteral("%1 was built for module API %2, which this engine does not speak")
                     .arg(path, QString::number(m->api_no));
        dlclose(handle);
        return false;
    }
    if (int(m->api_no) != kovo_engine_module_api_no()) {
        rec.insert("api_mismatch", kovo_engine_module_api_no());
    }
    KovoRecord::add(rec);
    m->handle = handle;
    if (!kovo_register_module_ex(m)) {
        *error = QStringLiteral("%1: module %2 could not be registered").arg(path, QString::fromUtf8(m->name));
        return false;
    }
    return true;
}

bool KovoHost::startup(QString *error)
{
    KovoRecord::keep = _options.keepRecord;
    KovoRecord::recordCalls = _options.recordCalls;
    KovoRecord::recordKeyOrder = _options.recordKeyOrder;
    QStringList version = _options.engineVersion.split('.');
    kovo_engine_set_version(version.value(0).toInt(), version.value(1).toInt());
    kovo_engine_startup();
    _sapiName = _options.sapiName.toUtf8();
    memset(&sapi_module, 0, sizeof sapi_module);
    sapi_module.name = _sapiName.data();
    sapi_module.pretty_name = _sapiName.data();
    sapi_module.ub_write = hostWrite;
    sapi_module.getenv = _options.sapiGetenv ? hostGetenv : nullptr;
    sapi_module.flush = hostFlush;
    sapi_module.header_handler = hostHeaderHandler;
    sapi_module.send_headers = hostSendHeaders;
    sapi_module.send_header = hostSendHeader;
    sapi_module.register_server_variables = hostRegisterServerVariables;
    if (!kovo_ini_load_configuration(_options.phpIni, _options.defines, error)) {
        return false;
    }
    kovo_engine_register_core_ini();
    kovo_host_op_handler = hostOp;
    kovo_host_compile = compileFromDisk;
    kovo_host_op_array_dtor = hostOpArrayDtor;
    registerSuperglobals();
    _started = true;

    kovo_register_module_ex(kovo_standin_standard_module());
    if (_options.sessionModule) {
        kovo_register_module_ex(kovo_standin_session_module());
    }
    kovo_register_module_ex(kovo_standin_opcache_module());
    kovo_register_module_ex(kovo_standin_db_module());
    if (_options.calltraceStandin) {
        kovo_register_module_ex(kovo_standin_calltrace_module());
    }
    if (_options.debuggerStandin) {
        kovo_register_extension(kovo_standin_debugger(), dlopen(nullptr, RTLD_LAZY));
    }
    if (_options.extensionManager) {
        kovo_register_extension(kovo_standin_extension_manager(), dlopen(nullptr, RTLD_LAZY));
        KovoRecord::add({{"ev", "load"}, {"kind", "engine_extension"}, {"name", "Kovo Extension Manager"}});
    }
    for (const QString& path : _options.engineExtensions + kovo_ini_engine_extension_list()) {
        if (!loadEngineExtension(path, error)) {
            return false;
        }
    }
    for (const QString& path : _options.modules + kovo_ini_module_list()) {
        if (!loadModule(path, error)) {
            return false;
        }
    }
    // Module start-up in registration order, then the engine extensions.
    for (kovo_module_entry *m : kovo_registered_modules()) {
        guarded("minit", [m] { kovo_startup_module_ex(m); });
    }
    for (kovo_llist_element *e = kovo_extensions.head; e; e = e->next) {
        kovo_extension *ext = reinterpret_cast<kovo_extension *>(e->data);
        if (!ext->startup) {
            continue;
        }
        KovoRecord::add({{"ev", "extension_startup"}, {"name", QString::fromUtf8(ext->name ? ext->name : "")}});
        guarded("extension_startup", [ext] { ext->startup(ext); });
    }
    PG(modules_activated) = 0;
    g_hostProcess = getpid();
    atexit(shutdownAtExit);
    return true;
}

namespace {

// The main script passes a compile hook that an extension installed, as the
// engine compiles every script through it: an open file stream (the hook may
// close and clear it) named after the script. Null when the hook bailed out
// or compiled nothing; *other the code it gave instead of the host's.
// The stream reads no bytes from memory (the host's compiler hands the main
// code out by its name): a file opened for it would cost a hook that skips
// the script two system calls that a request without the hook never makes.
kovo_op_array *compileMainThroughHook(kovo_op_array *main, const QByteArray& file, kovo_op_array **other)
{
    static char noBytes[1];
    kovo_file_handle fh;
    kovo_stream_init_fp(&fh, fmemopen(noBytes, 0, "r"), file.constData());
    g_mainHandOut = main;
    g_mainName = file.constData();
    kovo_op_array *volatile got = nullptr;
    kovo_file_handle *fhp = &fh;
    bool ok = guarded("compile", [fhp, &got] { got = kovo_compile_file(fhp, KOVO_REQUIRE); });
    g_mainHandOut = nullptr;
    g_mainName = nullptr;
    kovo_file_handle_dtor(&fh);
    if (!ok || !got) {
        return nullptr;
    }
    *other = got != main ? got : nullptr;
    return got;
}

} // namespace

void KovoHost::resetOpcache()
{
    for (kovo_op_array *op : _opcache) {
        KovoCompiler::destroyOpArray(op);
    }
    _opcache.clear();
}

QJsonObject KovoHost::runRequest(const QJsonObject& json)
{
    KovoHostRequest request;
    QString error;
    if (!parseRequest(json, &request, &error)) {
        return QJsonObject{{"error", error}};
    }
    for (const QJsonValue& step : request.before) {
        runBetweenStep(step.toObject());
    }
    if (_opcacheResetPending) {
        resetOpcache();
        _opcacheResetPending = false;
    }
    _request = &request;
    _body.clear();
    _bodyBytes = 0;
    // The process environment of the request (fallbacks read it directly).
    QList<QPair<QByteArray, QByteArray>> savedEnv;
    for (const auto& e : request.env) {
        savedEnv.append(qMakePair(e.first, qgetenv(e.first.constData())));
        qputenv(e.first.constData(), e.second);
    }

    kovo_sapi_activate();
    SG(server_context) = &request;
    kovo_request_activate();
    SG(request_info).request_method = request.method.constData();
    SG(request_info).query_string = request.query.data();
    SG(request_info).request_uri = request.uri.data();
    SG(request_info).path_translated = request.file.data();
    QByteArray cookieData = request.cookieHeader();
    SG(request_info).cookie_data = cookieData.isEmpty() ? nullptr : cookieData.data();
    SG(request_info).content_type = request.contentType.isEmpty() ? nullptr : request.contentType.constData();
    SG(request_info).content_length = request.body.size();
    SG(request_info).request_body = php_stream_memory_open(request.body.constData(), size_t(request.body.size()));
    SG(global_request_time) = double(time(nullptr));
    if (KovoRecord::keep) {
        KovoRecord::add({{"ev", "request_start"}, {"uri", QString::fromUtf8(request.uri)}});
    }
    kovo_standin_debugger_request(request.debugSession);

    for (kovo_llist_element *e = kovo_extensions.head; e; e = e->next) {
        kovo_extension *ext = reinterpret_cast<kovo_extension *>(e->data);
        if (ext->activate) {
            ext->activate();
        }
    }
    kovo_activate_auto_globals();
    for (const auto& p : request.perdirIni) {
        if (!kovo_ini_find_entry(p.first.constData(), size_t(p.first.size()))) {
            KovoRecord::add({{"ev", "ini"}, {"name", QString::fromUtf8(p.first)}, {"ok", false}, {"unknown", true}});
            continue;
        }
        kovo_string *name = kovo_string_init(p.first.constData(), size_t(p.first.size()), 0);
        kovo_alter_ini_entry_chars(name, p.second.constData(), size_t(p.second.size()), PHP_INI_PERDIR,
                                   PHP_INI_STAGE_ACTIVATE);
        kovo_string_release(name);
    }
    for (kovo_module_entry *m : kovo_registered_modules()) {
        if (!m->request_startup_func) {
            continue;
        }
        if (KovoRecord::keep) {
            KovoRecord::add(moduleEvent("rinit", m));
        }
        guarded("rinit", [m] { m->request_startup_func(m->type, m->module_number); });
    }
    PG(modules_activated) = 1;

    KovoCompiler *compiler = new KovoCompiler(opcacheEnabled() ? &_opcache : nullptr);
    QString compileError;
    kovo_op_array *main = compiler->compile(request.script, request.file, &compileError);
    // The script's functions exist for this request only; an existing name is not redeclared.
    QList<KovoCompiler::Function> functions;
    for (const auto& f : compiler->functions()) {
        if (f.closure) {
            continue;
        }
        kovo_hash_table *table = f.scope ? &f.scope->function_table : EG(function_table);
        if (kovo_hash_str_add_ptr(table, f.lowerName.constData(), size_t(f.lowerName.size()), f.op)) {
            functions.append(f);
        } else if (main) {
            compileError = QStringLiteral("Cannot redeclare %1%2%3()")
                               .arg(f.scope ? QString::fromUtf8(f.scope->name->val) : QString(),
                                    f.scope ? QStringLiteral("::") : QString(), QString::fromUtf8(f.lowerName));
            main = nullptr;
        }
    }
    if (main && !compiler->diagnostics().isEmpty()) {
        kovo_string *file = main->filename;
        const QList<KovoHostStep> *list = &compiler->diagnostics();
        bool compiled = guarded("compile", [file, list] { raiseCompileDiagnostics(file, list); });
        CG(in_compilation) = 0;
        CG(compiled_filename) = nullptr;
        if (!compiled) {
            // A fatal compile error: the file does not run.
            main = nullptr;
            compileError.clear();
        }
    }
    kovo_op_array *hookedMain = nullptr;
    if (main && kovo_compile_file != compile_file) {
        main = compileMainThroughHook(main, request.file, &hookedMain);
    }
    if (main) {
        kval rv;
        KVAL_UNDEF(&rv);
        kval *rvp = &rv;
        guarded("execute", [main, rvp] {
            kovo_execute_script(main, rvp);
            if (EG(exception)) {
                kovo_object *ex = EG(exception);
                EG(exception) = nullptr;
                kovo_exception_error(ex, E_ERROR);
            }
        });
        EG(current_execute_data) = nullptr;
        kovo_reset_call_depth();
        kovo_val_release(&rv);
        if (hookedMain) {
            kovo_destroy_op_array(hookedMain);
        }
    } else if (!compileError.isEmpty()) {
        KovoRecord::add({{"ev", "compile_error"}, {"message", compileError}});
    }
    // The request's output buffers are passed on before the modules end, as the engine does.
    if (php_output_get_level() > 0) {
        guarded("output", [] { php_output_end_all(); });
        kovo_output_deactivate();
    }

    // Request shutdown runs in reverse: a module loaded later still sees what
    // the earlier ones (the session module) hold.
    const QList<kovo_module_entry *> modules = kovo_registered_modules();
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
        kovo_module_entry *m = *it;
        if (!m->request_shutdown_func) {
            continue;
        }
        if (KovoRecord::keep) {
            KovoRecord::add(moduleEvent("rshutdown", m));
        }
        guarded("rshutdown", [m] { m->request_shutdown_func(m->type, m->module_number); });
        EG(current_execute_data) = nullptr;
    }
    for (kovo_llist_element *e = kovo_extensions.head; e; e = e->next) {
        kovo_extension *ext = reinterpret_cast<kovo_extension *>(e->data);
        if (ext->deactivate) {
            ext->deactivate();
        }
    }
    PG(modules_activated) = 0;
    // Headers not sent yet go now, after the modules' request end, as the
    // engine's output layer sends them when it shuts down.
    sapi_send_headers();
    kovo_clear_exception();
    kovo_ini_deactivate();

    // The response, read before request memory goes.
    QJsonObject response;
    if (_options.rawResponse) {
        // Only its printed form: the JSON form of every header line would
        // cost more than a cached page's whole request.
        bool typed = false;
        QByteArray raw = "Status: " + QByteArray::number(SG(sapi_headers).http_response_code) + "\r\n";
        for (kovo_llist_element *e = SG(sapi_headers).headers.head; e; e = e->next) {
            sapi_header_struct *h = reinterpret_cast<sapi_header_struct *>(e->data);
            typed = typed || (h->header_len >= 13 && qstrnicmp(h->header, "content-type:", 13) == 0);
            raw.append(h->header, int(h->header_len)).append("\r\n");
        }
        if (!typed) {
            raw.insert(raw.indexOf('\n') + 1, "Content-type: text/html; charset=UTF-8\r\n");
        }
        raw.append("\r\n").append(_body);
        response.insert("raw", QString::fromUtf8(raw));
    } else {
        response.insert("status", SG(sapi_headers).http_response_code);
        if (SG(sapi_headers).http_status_line) {
            response.insert("status_line", QString::fromUtf8(SG(sapi_headers).http_status_line));
        }
        QJsonArray headers;
        bool contentType = false;
        for (kovo_llist_element *e = SG(sapi_headers).headers.head; e; e = e->next) {
            sapi_header_struct *h = reinterpret_cast<sapi_header_struct *>(e->data);
            contentType = contentType || (h->header_len >= 13 && qstrnicmp(h->header, "content-type:", 13) == 0);
            headers.append(QString::fromUtf8(h->header, int(h->header_len)));
        }
        if (!contentType) {
            headers.prepend(QStringLiteral("Content-type: text/html; charset=UTF-8"));
        }
        response.insert("headers", headers);
        QString text = QString::fromUtf8(_body);
        response.insert("body", text);
        if (!_options.keepOutput) {
            response.insert("body_bytes", _bodyBytes);
        } else if (text.toUtf8() != _body) {
            // Bytes that are not UTF-8 text survive in this form.
            response.insert("body_base64", QString::fromLatin1(_body.toBase64()));
        }
        response.insert("exit_status", EG(exit_status));
    }

    for (const auto& f : functions) {
        kovo_hash_table *table = f.scope ? &f.scope->function_table : EG(function_table);
        kovo_hash_str_del(table, f.lowerName.constData(), size_t(f.lowerName.size()));
    }
    kovo_standin_script_request_end();
    forgetDiskCode();
    kovo_request_deactivate_executor();
    kovo_standin_sql_request_end();
    php_stream_close(SG(request_info).request_body);
    kovo_output_deactivate();
    kovo_sapi_deactivate();
    SG(server_context) = nullptr;
    delete compiler;
    kovo_free_request_resources();
    for (const auto& e : savedEnv) {
        if (e.second.isNull()) {
            qunsetenv(e.first.constData());
        } else {
            qputenv(e.first.constData(), e.second);
        }
    }
    _request = nullptr;
    if (KovoRecord::keep) {
        KovoRecord::add({{"ev", "request_end"}});
    }
    return QJsonObject{{"response", response}, {"record", KovoRecord::take()}};
}

bool KovoHost::startWorker(int id, Worker *out)
{
    // A worker may be gone when the host writes it its next request: the
    // write then fails (EPIPE) instead of ending the host, which reports that
    // request and runs the rest. Workers keep the disposition the host had.
    static const struct sigaction hostSigpipe = [] {
        struct sigaction ignore = {};
        struct sigaction previous = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &previous);
        return previous;
    }();
    int down[2];
    int up[2];
    if (pipe2(down, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(up, O_CLOEXEC) != 0) {
        close(down[0]);
        close(down[1]);
        return false;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        close(down[0]);
        close(down[1]);
        close(up[0]);
        close(up[1]);
        return false;
    }
    if (pid == 0) {
        // The worker: the start-up is already done; it runs requests until the host hangs up.
        sigaction(SIGPIPE, &hostSigpipe, nullptr);
        close(down[1]);
        close(up[0]);
        for (const Worker& w : _workers) {
            close(w.toWorker);
            close(w.fromWorker);
        }
        _workers.clear();
        KovoRecord::take();
        QJsonObject request;
        while (receiveMessage(down[0], &request)) {
            QJsonObject result = runRequest(request);
            if (!sendMessage(up[1], result)) {
                break;
            }
        }
        shutdown();
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    *out = Worker{pid, down[1], up[0]};
    (void)id;
    return true;
}

QJsonObject KovoHost::runRequestInWorker(const QJsonObject& request, int id)
{
    if (!_workers.contains(id)) {
        Worker w;
        if (!startWorker(id, &w)) {
            return QJsonObject{{"error", QStringLiteral("cannot start worker %1: %2").arg(id).arg(QString::fromLocal8Bit(strerror(errno)))}};
        }
        _workers.insert(id, w);
    }
    Worker w = _workers.value(id);
    QJsonObject result;
    const bool sent = sendMessage(w.toWorker, request);
    bool ok = sent && receiveMessage(w.fromWorker, &result);
    if (!ok) {
        // The worker died during the request: tell how, and fork a new one next time.
        close(w.toWorker);
        close(w.fromWorker);
        _workers.remove(id);
        int status = 0;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        QJsonObject died;
        QString how;
        if (WIFSIGNALED(status)) {
            died.insert("signal", WTERMSIG(status));
            died.insert("name", signalName(WTERMSIG(status)));
            how = QStringLiteral("killed by signal %1 (%2)")
                      .arg(QString::number(WTERMSIG(status)), QLatin1String(signalName(WTERMSIG(status))));
        } else {
            died.insert("exit_status", WEXITSTATUS(status));
            how = QStringLiteral("exit status %1").arg(WEXITSTATUS(status));
        }
        result = QJsonObject{{"died", died}};
        if (!sent) {
            // Gone between two requests: this one never ran, and the run fails.
            result.insert("error", QStringLiteral("worker %1 (pid %2) had ended before its request reached it (%3): "
                                                  "the request did not run")
                                       .arg(QString::number(id), QString::number(qint64(w.pid)), how));
        }
    }
    result.insert("worker", id);
    result.insert("pid", qint64(w.pid));
    return result;
}

void KovoHost::stopWorkers()
{
    for (const Worker& w : _workers) {
        close(w.toWorker);
        close(w.fromWorker);
        int status;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    _workers.clear();
}

QJsonArray KovoHost::shutdown()
{
    if (!_started) {
        return QJsonArray();
    }
    stopWorkers();
    _started = false;
    QList<kovo_module_entry *> modules = kovo_registered_modules();
    for (int i = modules.size() - 1; i >= 0; i--) {
        kovo_module_entry *m = modules[i];
        if (m->module_shutdown_func && m->module_started) {
            KovoRecord::add({{"ev", "mshutdown"}, {"module", QString::fromUtf8(m->name)}});
            guarded("mshutdown", [m] { m->module_shutdown_func(m->type, m->module_number); });
        }
    }
    resetOpcache();
    for (kovo_llist_element *e = kovo_extensions.head; e; e = e->next) {
        kovo_extension *ext = reinterpret_cast<kovo_extension *>(e->data);
        if (ext->shutdown) {
            KovoRecord::add({{"ev", "extension_shutdown"}, {"name", QString::fromUtf8(ext->name ? ext->name : "")}});
            ext->shutdown(ext);
        }
    }
    for (int i = modules.size() - 1; i >= 0; i--) {
        kovo_unregister_module(modules[i]);
    }
    // The database stand-in's start-up registers its functions and classes,
    // which go with the engine: a later host in the process starts it again.
    kovo_standin_db_module()->module_started = 0;
    kovo_engine_shutdown();
    return KovoRecord::take();
}

QByteArray KovoHost::info()
{
    kovo_info_begin();
    for (kovo_module_entry *m : kovo_registered_modules()) {
        php_info_print_module(m);
    }
    return kovo_info_take();
}
