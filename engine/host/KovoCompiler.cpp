/*
 * Translates a JSON array of script steps into op arrays for the engine. compile() gathers ops in
 * a Context, compileStep() picks the translation by the keys a step has, and finish() copies the
 * gathered ops into an engine op array, shows it to the extensions and hands it to the opcode
 * cache or to the compiler's own list. Function bodies, closures and included code go through the
 * same path, each with a Context of its own, while silence and try blocks add their ops to the
 * surrounding one. Function records, names already defined, closure numbers and file diagnostics
 * are shared by all contexts of one compiler. A failing step sets the error text, and the callers
 * up the chain discard their contexts.
 */
#include "KovoCompiler.h"

#include "kovo_internal.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>

#include <signal.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Host data of an op array: the steps its host ops point at.
struct HostData {
    // Owned here, while ops and argument arrays hold bare pointers to the same steps. The host
    // data must therefore live as long as any op that refers to it.
    std::vector<KovoHostStep *> steps;
    ~HostData()
    {
        for (KovoHostStep *s : steps) {
            delete s;
        }
    }
};

// A number is taken as the level itself, a string is looked up as an engine constant, and any
// other value counts as E_WARNING. An unknown name gives 0, which both kinds of steps that call
// this reject.
int errorLevel(const QJsonValue& v)
{
    if (v.isDouble()) {
        return v.toInt();
    }
    QByteArray name = v.toString("E_WARNING").toUtf8();
    kval *c = kovo_get_constant_str(name.constData(), size_t(name.size()));
    return c ? int(kovo_val_get_long(c)) : 0;
}

// Bounds of scripted amounts: beyond them a scenario is wrong, and the
// conversion to integers would not be defined.
const double kMaxElapseUs = 1e13;        // some 115 days
const double kMaxMemoryBytes = 1099511627776.0; // 1 TiB either way
const int kMaxParams = 1000;

// The number of a step key within [low, high], or an error naming it.
bool boundedNumber(const QJsonObject& step, const char *key, double low, double high, double *out, QString *error)
{
    QJsonValue v = step.value(QLatin1String(key));
    // A number may also come wrapped in an object, so {"$float": 1.5} is read as 1.5.
    if (v.isObject() && v.toObject().contains("$float")) {
        v = v.toObject().value("$float");
    }
    double d = v.toDouble(qQNaN());
    // The range test is written as a negated "inside" test, so NaN, for which both comparisons are
    // false, is refused as well. A missing key or a string fails on the type check.
    if (!v.isDouble() || !(d >= low && d <= high)) {
        *error = QStringLiteral("\"%1\" must be a number from %2 to %3")
                     .arg(QLatin1String(key)).arg(low, 0, 'g', 15).arg(high, 0, 'g', 15);
        return false;
    }
    *out = d;
    return true;
}

// Gives the part of a cache key that changes with the script. The compact form leaves out
// whitespace, and QJsonObject keeps its keys sorted, so layout and key order in the scenario make
// no difference. Anything but an array is hashed as an object.
QByteArray digest(const QJsonValue& v)
{
    QJsonDocument d = v.isArray() ? QJsonDocument(v.toArray()) : QJsonDocument(v.toObject());
    return QCryptographicHash::hash(d.toJson(QJsonDocument::Compact), QCryptographicHash::Md5).toHex();
}

} // namespace

// The state of one op array under construction. It must end either in finish(), which passes
// operands and host data to the op array, or in discard(), which frees them, because the struct
// has no destructor that does so.
struct KovoCompiler::Context {
    // Drops what was compiled when the cache already holds the op array.
    void discard()
    {
        // The operands go first, since argument arrays may hold pointers to steps that are deleted
        // with the host data below.
        for (kovo_op& op : ops) {
            kovo_val_release(&op.op1);
            kovo_val_release(&op.op2);
        }
        ops.clear();
        delete data;
        data = nullptr;
    }

    std::vector<kovo_op> ops;
    std::vector<kovo_try_catch_element> tries;
    // Temporaries are numbered from 0 here, and finish() moves them behind the compiled variables.
    uint32_t temps = 0;
    uint32_t lastVar = 0;
    uint32_t line = 1;
    uint32_t lineStart = 1;
    QByteArray file;
    // Owned by the context until finish() stores it in the op array.
    HostData *data = nullptr;
    std::vector<QByteArray> params;
    uint32_t fnFlags = 0;
    // When null, compile_error steps go to the compiler's own list.
    QList<KovoHostStep> *diagnostics = nullptr; // compile_error steps of this file

    // The returned reference points into a vector and may dangle after the next add(). Finish with
    // it before adding another op or compiling nested steps, or keep an index instead, as the try
    // step does.
    kovo_op& add(uint8_t opcode)
    {
        kovo_op op;
        memset(&op, 0, sizeof op);
        // Both operands start as undefined values, so discard() has something definite to release
        // in ops that do not set them.
        KVAL_UNDEF(&op.op1);
        KVAL_UNDEF(&op.op2);
        op.opcode = opcode;
        op.lineno = line;
        ops.push_back(op);
        return ops.back();
    }

    // The step belongs to the host data from the start, so a caller that fails after this has
    // nothing to delete.
    KovoHostStep *step(KovoHostStep::Kind kind)
    {
        KovoHostStep *s = new KovoHostStep;
        s->kind = kind;
        data->steps.push_back(s);
        return s;
    }
};

KovoCompiler::KovoCompiler(QHash<QByteArray, kovo_op_array *> *cache)
    : _cache(cache)
{
}

// Cached op arrays are not in this list and outlive the compiler, as do those handed out through
// release().
KovoCompiler::~KovoCompiler()
{
    for (kovo_op_array *op : _fresh) {
        destroyOpArray(op);
    }
}

void KovoCompiler::freeHostData(kovo_op_array *op)
{
    delete static_cast<HostData *>(op->host_data);
    // Cleared so that a second call deletes a null pointer, which does nothing.
    op->host_data = nullptr;
}

void KovoCompiler::destroyOpArray(kovo_op_array *op)
{
    // The host data is reached through the op array, so it has to go while that can still be read.
    freeHostData(op);
    kovo_destroy_op_array(op);
}

kovo_op_array *KovoCompiler::compile(const QJsonArray& steps, const QByteArray& file, QString *error)
{
    QByteArray key = "main:" + file + ":" + digest(steps);
    Context ctx;
    ctx.file = file;
    ctx.data = new HostData;
    ctx.line = 1;
    if (!compileSteps(ctx, steps, error)) {
        ctx.discard();
        return nullptr;
    }
    // The lookup comes after the steps are compiled, although a hit throws the ops away. Compiling
    // also fills the function list and the diagnostics and creates user classes, which this
    // request needs in either case.
    if (_cache && _cache->contains(key)) {
        ctx.discard();
        return _cache->value(key);
    }
    return finish(ctx, key, nullptr, nullptr);
}

// Consumes the context: its operands and host data belong to the new op array afterwards, so
// discard() must not follow, or they would be freed twice.
kovo_op_array *KovoCompiler::finish(Context& ctx, const QByteArray& key, kovo_string *name, kovo_class_entry *scope)
{
    // Code that runs off its end returns null. This op is also a landing place: a try block that
    // ends the script has an end_op equal to the number of ops before this one was added, which is
    // exactly its index.
    kovo_op& ret = ctx.add(KOVO_RETURN);
    KVAL_NULL(&ret.op1);
    kovo_string *file = kovo_string_init_interned(ctx.file.constData(), size_t(ctx.file.size()), 1);
    kovo_op_array *op = kovo_new_op_array(file, name, uint32_t(ctx.ops.size()));
    // A plain byte copy that moves the operands without copying the values they refer to.
    memcpy(op->opcodes, ctx.ops.data(), sizeof(kovo_op) * ctx.ops.size());
    op->scope = scope;
    op->fn_flags |= ctx.fnFlags;
    op->last_var = int(ctx.lastVar);
    op->T = ctx.temps;
    op->num_args = uint32_t(ctx.params.size());
    // Every declared parameter counts as required, as steps have no way to give a default.
    op->required_num_args = op->num_args;
    op->line_start = ctx.lineStart;
    op->line_end = ctx.line;
    op->host_data = ctx.data;
    if (!ctx.params.empty()) {
        kovo_arg_info *info = static_cast<kovo_arg_info *>(calloc(ctx.params.size(), sizeof(kovo_arg_info)));
        op->vars = static_cast<kovo_string **>(calloc(ctx.params.size(), sizeof(kovo_string *)));
        for (size_t i = 0; i < ctx.params.size(); i++) {
            info[i].name = kovo_string_init_interned(ctx.params[i].constData(), size_t(ctx.params[i].size()), 1);
            // The argument info and the variable table share the same name strings. Parameters are
            // the only compiled variables, so the table has last_var entries.
            op->vars[i] = info[i].name;
        }
        op->arg_info = info;
    }
    if (!ctx.tries.empty()) {
        op->last_try_catch = int(ctx.tries.size());
        op->try_catch_array = static_cast<kovo_try_catch_element *>(calloc(ctx.tries.size(), sizeof(kovo_try_catch_element)));
        memcpy(op->try_catch_array, ctx.tries.data(), sizeof(kovo_try_catch_element) * ctx.tries.size());
    }
    // Temporaries follow the compiled variables.
    for (uint32_t i = 0; i < op->last; i++) {
        // Only ops whose result_var holds a temporary are shifted. With two parameters, temporary
        // 0 becomes slot 2, and both ops of a silence or keep pair move by the same amount. The
        // host op test reads extra, so each KOVO_HOST_OP must have its step set by now.
        const kovo_op& o = op->opcodes[i];
        if (o.opcode == KOVO_BEGIN_SILENCE || o.opcode == KOVO_END_SILENCE
            || (o.opcode == KOVO_DO_FCALL && (KOVO_FCALL_FLAGS(&o) & KOVO_FCALL_KEEP))
            || (o.opcode == KOVO_HOST_OP && static_cast<const KovoHostStep *>(o.extra)->kind == KovoHostStep::KeepValue)) {
            op->opcodes[i].result_var += uint32_t(op->last_var);
        }
    }
    // Opcodes, arguments, try table and final temporary slots are all in place before this call.
    kovo_op_array_compiled(op);
    if (_cache) {
        // Store in the simulated opcode cache: the extensions size and persist their data.
        size_t size = 0;
        // The first pass adds up the sizes and the second writes each extension's data at the
        // running offset, so both must visit the extensions in the same order.
        for (kovo_llist_element *e = kovo_extensions.head; e; e = e->next) {
            kovo_extension *ext = reinterpret_cast<kovo_extension *>(e->data);
            if (ext->op_array_persist_calc) {
                size += ext->op_array_persist_calc(op);
            }
        }
        // The extra byte keeps the buffer non-empty when no extension asks for space.
        std::vector<char> mem(size + 1);
        size_t used = 0;
        for (kovo_llist_element *e = kovo_extensions.head; e; e = e->next) {
            kovo_extension *ext = reinterpret_cast<kovo_extension *>(e->data);
            if (ext->op_array_persist) {
                used += ext->op_array_persist(op, mem.data() + used);
            }
        }
        // From here on the cache holds the op array. It is deliberately kept out of _fresh, or the
        // destructor would destroy an entry that later requests reuse.
        _cache->insert(key, op);
        QJsonObject rec{{"ev", "opcache_store"}, {"file", QString::fromUtf8(ctx.file)}, {"bytes", qint64(size)}};
        if (name) {
            rec.insert("function", QString::fromUtf8(name->val));
        }
        // The extensions' slots as stored: marks as numbers, pointers as true.
        QJsonArray reserved;
        for (void *slot : op->reserved) {
            const quintptr value = quintptr(slot);
            // A slot holding 3 is recorded as 3, an empty one as null, and values from 65536 up as
            // true, which keeps memory addresses out of the record.
            reserved.append(!value ? QJsonValue() : value < 0x10000 ? QJsonValue(qint64(value)) : QJsonValue(true));
        }
        rec.insert("reserved", reserved);
        KovoRecord::add(rec);
    } else {
        _fresh.append(op);
    }
    return op;
}

// Stops at the first bad step and leaves the ops of earlier steps in the context, for the owner of
// that context to discard. An empty array succeeds and adds nothing.
bool KovoCompiler::compileSteps(Context& ctx, const QJsonArray& steps, QString *error)
{
    for (const QJsonValue& v : steps) {
        if (!v.isObject()) {
            *error = QStringLiteral("a step must be a JSON object");
            return false;
        }
        if (!compileStep(ctx, v.toObject(), error)) {
            return false;
        }
    }
    return true;
}

// Builds the argument array of a call. Plain JSON is converted now, while "$closure", "$object"
// and "$var" become pointers to host steps, so their values can be made when the call runs. Those
// steps belong to the context and not to the array.
bool KovoCompiler::makeArgs(Context& ctx, const QJsonArray& args, kval *out, QString *error)
{
    kovo_hash_table *ht = static_cast<kovo_hash_table *>(pemalloc(sizeof(kovo_hash_table), 1));
    kovo_hash_init(ht, uint32_t(args.size()), kovo_val_release, 1);
    // Set before any argument can fail, so the caller has a valid, perhaps partly filled, array to
    // release after an error.
    KVAL_ARR(out, ht);
    for (const QJsonValue& a : args) {
        kval v;
        if (a.isObject() && a.toObject().contains("$closure")) {
            // A closure object made per call around a function defined here.
            QJsonObject def = a.toObject();
            kovo_op_array *fn = defineClosure(ctx, def, def.value("$closure"), error);
            if (!fn) {
                return false;
            }
            KovoHostStep *s = ctx.step(KovoHostStep::MakeClosure);
            s->function = reinterpret_cast<kovo_function *>(fn);
            KVAL_PTR(&v, s);
        } else if (a.isObject() && a.toObject().contains("$object")) {
            KovoHostStep *s = ctx.step(KovoHostStep::MakeObject);
            s->value = a.toObject();
            KVAL_PTR(&v, s);
        } else if (a.isObject() && a.toObject().contains("$var")) {
            // A value an earlier step of the request kept under this name.
            KovoHostStep *s = ctx.step(KovoHostStep::NamedValue);
            s->text = a.toObject().value("$var").toString().toUtf8();
            KVAL_PTR(&v, s);
        } else {
            kovo_json_to_kval(a, &v, true);
        }
        kovo_hash_next_index_insert(ht, &v);
    }
    return true;
}

// The first matching key decides, so the order of the tests matters: a step with both "call" and
// "echo" is compiled as a call and its "echo" is ignored.
bool KovoCompiler::compileStep(Context& ctx, const QJsonObject& step, QString *error)
{
    if (step.contains("line")) {
        ctx.line = uint32_t(step.value("line").toInt());
    } else {
        ctx.line++;
    }
    if (step.contains("compile_error")) {
        // Reported while the file compiles, before any of it runs.
        KovoHostStep d;
        d.kind = KovoHostStep::Error;
        d.level = step.contains("level") ? errorLevel(step.value("level")) : int(E_COMPILE_ERROR);
        d.text = step.value("compile_error").toString().toUtf8();
        d.line = ctx.line;
        // An unknown level name arrives as 0, has none of these bits and is refused here too.
        if (!(d.level & (E_PARSE | E_COMPILE_ERROR | E_COMPILE_WARNING | E_DEPRECATED))) {
            *error = QStringLiteral("a compile_error step takes E_PARSE, E_COMPILE_ERROR, E_COMPILE_WARNING or E_DEPRECATED");
            return false;
        }
        (ctx.diagnostics ? ctx.diagnostics : &_diagnostics)->append(d);
        // No op is added, so the step leaves no trace in the code that runs.
        return true;
    }
    if (step.contains("include") || step.contains("eval")) {
        return compileInclude(ctx, step, error);
    }
    if (step.contains("header") || step.contains("header_remove") || step.contains("status") || step.contains("flush")) {
        // The engine's header and output functions, called as a script calls them.
        QJsonObject c{{"line", int(ctx.line)}};
        if (step.contains("header")) {
            c.insert("call", "header");
            c.insert("args", QJsonArray{step.value("header"), step.value("replace").toBool(true)});
        } else if (step.contains("header_remove")) {
            c.insert("call", "header_remove");
            // Only a string names a header to remove; any other value, such as true, calls the
            // function without arguments.
            c.insert("args", step.value("header_remove").isString() ? QJsonArray{step.value("header_remove")} : QJsonArray());
        } else if (step.contains("status")) {
            c.insert("call", "http_response_code");
            c.insert("args", QJsonArray{step.value("status")});
        } else {
            c.insert("call", "flush");
        }
        // The rewritten step carries the current line, so the second pass sets the same line again
        // and does not count one further.
        return compileStep(ctx, c, error);
    }
    if (step.contains("exit")) {
        kovo_op& op = ctx.add(KOVO_EXIT);
        QJsonValue v = step.value("exit");
        // Other values, such as true or null, stand for an exit without a status or message.
        if (v.isString() || v.isDouble()) {
            kovo_json_to_kval(v, &op.op1, true);
        } else {
            KVAL_NULL(&op.op1);
        }
        return true;
    }
    if (step.contains("crash")) {
        static const struct {
            const char *name;
            int number;
        } signals[] = {{"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS}, {"SIGFPE", SIGFPE}, {"SIGABRT", SIGABRT},
                       {"SIGXFSZ", SIGXFSZ}, {"SIGILL", SIGILL}};
        KovoHostStep *s = ctx.step(KovoHostStep::Crash);
        // A value that is not a string, such as true, selects SIGSEGV.
        QByteArray name = step.value("crash").toString("SIGSEGV").toUtf8();
        for (const auto& sig : signals) {
            if (name == sig.name) {
                s->level = sig.number;
            }
        }
        // The level is still 0 when no name in the table matched.
        if (!s->level) {
            *error = QStringLiteral("unknown signal in a crash step: %1").arg(QString::fromUtf8(name));
            return false;
        }
        ctx.add(KOVO_HOST_OP).extra = s;
        return true;
    }
    if (step.contains("closure")) {
        // Defines a closure and calls it at once.
        kovo_op_array *fn = defineClosure(ctx, step, step.value("closure"), error);
        if (!fn) {
            return false;
        }
        kval argv;
        // The arguments are built before the op is added. Until an op holds them, a failure has to
        // release them here; afterwards discard() takes care of them.
        if (!makeArgs(ctx, step.value("args").toArray(), &argv, error)) {
            kovo_val_release(&argv);
            return false;
        }
        kovo_op& op = ctx.add(KOVO_DO_FCALL);
        KVAL_STR(&op.op1, kovo_string_init_interned("{closure}", 9, 1));
        op.op2 = argv;
        // For a closure call extra holds the function's op array, while other calls keep their
        // class entry there. KOVO_FCALL_CLOSURE tells the two apart.
        op.extra = fn;
        KOVO_FCALL_FLAGS(&op) = KOVO_FCALL_CLOSURE | (step.value("use_result").toBool() ? KOVO_FCALL_RESULT_USED : 0);
        return true;
    }
    if (step.contains("call") || step.contains("new") || step.contains("ini_set") || step.contains("session_start")) {
        QByteArray name;
        QJsonArray args = step.value("args").toArray();
        uint32_t flags = 0;
        // The class comes from the "new" value further down, so only the method name is fixed
        // here.
        if (step.contains("new")) {
            name = "__construct";
            flags |= KOVO_FCALL_NEW;
        } else if (step.contains("on")) {
            // A method of a kept object: the object goes first, as the call's receiver.
            args.prepend(QJsonObject{{"$var", step.value("on")}});
            flags |= KOVO_FCALL_ON_OBJECT;
        }
        if (step.contains("ini_set")) {
            name = "ini_set";
            args = QJsonArray{step.value("ini_set"), step.value("value")};
        } else if (step.contains("session_start")) {
            name = "session_start";
        } else if (!step.contains("new")) {
            name = step.value("call").toString().toUtf8();
        }
        if (name.isEmpty()) {
            *error = QStringLiteral("a call step needs a function name");
            return false;
        }
        QByteArray cls = step.value(step.contains("new") ? "new" : "class").toString().toUtf8();
        int sep = name.indexOf("::");
        // "Foo::bar" becomes class Foo and function bar. An explicit class or a kept receiver
        // turns the split off, as does a name that begins with the colons.
        if (sep > 0 && cls.isEmpty() && !(flags & KOVO_FCALL_ON_OBJECT)) {
            cls = name.left(sep);
            name = name.mid(sep + 2);
        }
        kovo_class_entry *scope = nullptr;
        if (!cls.isEmpty()) {
            scope = kovo_lookup_class_str(cls.constData(), size_t(cls.size()));
            // A class not yet known is created on the spot as a user class, so a scenario can name
            // classes without declaring them first.
            if (!scope) {
                QByteArray file = step.value("file").toString(QString::fromUtf8(ctx.file)).toUtf8();
                kovo_string *f = kovo_string_init_interned(file.constData(), size_t(file.size()), 1);
                scope = kovo_user_class(cls.constData(), size_t(cls.size()), f, ctx.line);
            }
        }
        // The body is defined before the call is emitted. Without a body, the call refers to a
        // function that is expected to exist under this name.
        if (step.contains("body") && !defineFunction(ctx, name, scope, step, error)) {
            return false;
        }
        kval argv;
        if (!makeArgs(ctx, args, &argv, error)) {
            kovo_val_release(&argv);
            return false;
        }
        kovo_op& op = ctx.add(KOVO_DO_FCALL);
        KVAL_STR(&op.op1, kovo_string_init_interned(name.constData(), size_t(name.size()), 1));
        op.op2 = argv;
        op.extra = scope;
        KOVO_FCALL_FLAGS(&op) = flags | (step.value("use_result").toBool() ? KOVO_FCALL_RESULT_USED : 0)
                                | (step.value("static").toBool() ? KOVO_FCALL_STATIC : 0);
        if (step.contains("as")) {
            // The result waits in a temporary until the next op keeps it under its name.
            uint32_t temp = ctx.temps++;
            KOVO_FCALL_FLAGS(&op) |= KOVO_FCALL_KEEP;
            // Must be set before the keep op is added below, since that can move the vector and
            // leave op dangling.
            op.result_var = temp;
            KovoHostStep *s = ctx.step(KovoHostStep::KeepValue);
            s->text = step.value("as").toString().toUtf8();
            kovo_op& keep = ctx.add(KOVO_HOST_OP);
            keep.extra = s;
            // Both ops use the same temporary number, which is how the value gets from the call to
            // the keep op.
            keep.result_var = temp;
        }
        return true;
    }
    if (step.contains("function")) {
        // Defined for the request without being called.
        QByteArray name = step.value("function").toString().toUtf8();
        QByteArray cls = step.value("class").toString().toUtf8();
        kovo_class_entry *scope = nullptr;
        if (!cls.isEmpty()) {
            scope = kovo_lookup_class_str(cls.constData(), size_t(cls.size()));
            if (!scope) {
                QByteArray file = step.value("file").toString(QString::fromUtf8(ctx.file)).toUtf8();
                scope = kovo_user_class(cls.constData(), size_t(cls.size()),
                                        kovo_string_init_interned(file.constData(), size_t(file.size()), 1), ctx.line);
            }
        }
        // Only the first "extends" of a user class takes effect; a class that has a parent keeps
        // it, and internal classes are left alone.
        if (step.contains("extends") && scope && scope->type == KOVO_USER_CLASS && !scope->parent) {
            // A user class extending another, an internal one too: its objects are made as the parent's.
            const QByteArray parentName = step.value("extends").toString().toUtf8();
            kovo_class_entry *parent = kovo_lookup_class_str(parentName.constData(), size_t(parentName.size()));
            // The parent must be known at this point, as it is not created on demand the way the
            // class itself is. A class cannot extend itself.
            if (!parent || parent == scope) {
                *error = QStringLiteral("a function step extends an unknown class");
                return false;
            }
            scope->parent = parent;
            // An object constructor the class already has is not replaced by the parent's.
            if (!scope->create_object) {
                scope->create_object = parent->create_object;
            }
        }
        if (name.isEmpty()) {
            *error = QStringLiteral("a function step needs a name");
            return false;
        }
        return defineFunction(ctx, name, scope, step, error);
    }
    if (step.contains("echo")) {
        kovo_op& op = ctx.add(KOVO_ECHO);
        QByteArray text = step.value("echo").toString().toUtf8();
        KVAL_STR(&op.op1, kovo_string_init_interned(text.constData(), size_t(text.size()), 1));
        return true;
    }
    if (step.contains("silence")) {
        // Begin and end share one temporary, and each nested block takes its own: the outer one
        // might use 0 and the inner one 1, so they do not overwrite each other.
        uint32_t temp = ctx.temps++;
        kovo_op& begin = ctx.add(KOVO_BEGIN_SILENCE);
        begin.result_var = temp;
        if (!compileSteps(ctx, step.value("silence").toArray(), error)) {
            return false;
        }
        kovo_op& end = ctx.add(KOVO_END_SILENCE);
        end.result_var = temp;
        return true;
    }
    if (step.contains("error") || step.contains("fatal")) {
        KovoHostStep *s = ctx.step(KovoHostStep::Error);
        // If both keys are present, "fatal" wins and also supplies the text in place of "message".
        s->level = step.contains("fatal") ? int(E_ERROR) : errorLevel(step.value("error"));
        s->text = step.value(step.contains("fatal") ? "fatal" : "message").toString().toUtf8();
        s->file = step.value("file").toString().toUtf8();
        s->line = ctx.line;
        if (!s->level) {
            *error = QStringLiteral("unknown error level in an error step");
            return false;
        }
        kovo_op& op = ctx.add(KOVO_HOST_OP);
        op.extra = s;
        return true;
    }
    if (step.contains("throw")) {
        kovo_op& op = ctx.add(KOVO_THROW);
        // The operand is an array of class, message and code; a missing message becomes an empty
        // string and a missing code 0.
        QJsonArray spec{step.value("throw"), step.value("message").toString(), step.value("code").toInt()};
        kovo_json_to_kval(spec, &op.op1, true);
        return true;
    }
    if (step.contains("try")) {
        // Lays out body, jump, catch and handler in a row. With a body in ops 4 and 5, the jump is
        // 6, the catch 7, a one-op handler 8 and end_op 9. The jump takes a body that finishes
        // normally past the handler.
        kovo_try_catch_element t;
        t.try_op = uint32_t(ctx.ops.size());
        if (!compileSteps(ctx, step.value("try").toArray(), error)) {
            return false;
        }
        // Kept as an index because compiling the handler can move the vector. The jump's target is
        // filled in once the end is known.
        size_t jmp = ctx.ops.size();
        ctx.add(KOVO_JMP);
        t.catch_op = uint32_t(ctx.ops.size());
        kovo_op& c = ctx.add(KOVO_CATCH);
        QJsonValue classes = step.value("catch");
        QJsonArray list = classes.isArray() ? classes.toArray() : QJsonArray();
        // "catch" may be one class name or an array of them; if it is missing, the list is empty.
        if (classes.isString()) {
            list.append(classes);
        }
        kovo_json_to_kval(list, &c.op1, true);
        size_t catchIndex = ctx.ops.size() - 1;
        if (!compileSteps(ctx, step.value("handler").toArray(), error)) {
            return false;
        }
        t.end_op = uint32_t(ctx.ops.size());
        KVAL_LONG(&ctx.ops[jmp].op1, kovo_long(t.end_op));
        // Gives the catch op the index just past its handler.
        ctx.ops[catchIndex].extended_value = t.end_op;
        // Added after the nested steps are compiled, so inner try blocks stand before the outer
        // one in the table.
        ctx.tries.push_back(t);
        return true;
    }
    if (step.contains("elapse_ms") || step.contains("elapse_us")) {
        bool ms = step.contains("elapse_ms");
        double d = 0;
        // The limit is the same in either unit: 1e10 milliseconds are 1e13 microseconds.
        if (!boundedNumber(step, ms ? "elapse_ms" : "elapse_us", 0, ms ? kMaxElapseUs / 1000 : kMaxElapseUs, &d, error)) {
            return false;
        }
        KovoHostStep *s = ctx.step(KovoHostStep::Elapse);
        // Stored in whole microseconds: 1.5 ms gives 1500, and a fraction of a microsecond is cut
        // off.
        s->amount = qint64(ms ? d * 1000 : d);
        ctx.add(KOVO_HOST_OP).extra = s;
        return true;
    }
    if (step.contains("memory")) {
        double d = 0;
        // Negative amounts are accepted down to the same size as positive ones.
        if (!boundedNumber(step, "memory", -kMaxMemoryBytes, kMaxMemoryBytes, &d, error)) {
            return false;
        }
        KovoHostStep *s = ctx.step(KovoHostStep::Memory);
        s->amount = qint64(d);
        ctx.add(KOVO_HOST_OP).extra = s;
        return true;
    }
    if (step.contains("dump")) {
        KovoHostStep *s = ctx.step(KovoHostStep::Dump);
        s->text = step.value("dump").toString().toUtf8();
        ctx.add(KOVO_HOST_OP).extra = s;
        return true;
    }
    for (const char *verb : {"set", "unset", "read"}) {
        if (step.contains(verb)) {
            // $name[key] = value, unset($name[key]) (or the whole variable), or a read recorded.
            KovoHostStep *s = ctx.step(KovoHostStep::Superglobal);
            // The level carries the action: 0 sets, 1 unsets and 2 reads.
            s->level = verb[0] == 's' ? 0 : verb[0] == 'u' ? 1 : 2;
            s->text = step.value(verb).toString().toUtf8();
            // The whole step is kept, so its other keys are still at hand when the op runs.
            s->value = step;
            ctx.add(KOVO_HOST_OP).extra = s;
            return true;
        }
    }
    if (step.contains("note")) {
        KovoHostStep *s = ctx.step(KovoHostStep::Note);
        s->text = step.value("note").toString().toUtf8();
        ctx.add(KOVO_HOST_OP).extra = s;
        return true;
    }
    if (step.contains("return")) {
        kovo_op& op = ctx.add(KOVO_RETURN);
        kovo_json_to_kval(step.value("return"), &op.op1, true);
        return true;
    }
    if (step.contains("nop")) {
        ctx.add(KOVO_EXT_STMT);
        return true;
    }
    *error = QStringLiteral("unknown step: %1")
                 .arg(QString::fromUtf8(QJsonDocument(step).toJson(QJsonDocument::Compact)));
    return false;
}

// Compiles a body into an op array of its own and records it in _functions. Nothing is added to
// the outer context, which only supplies the default file and line.
bool KovoCompiler::defineFunction(Context& outer, const QByteArray& name, kovo_class_entry *scope,
                                  const QJsonObject& step, QString *error)
{
    QByteArray lower = (scope ? QByteArray(scope->name->val) + "::" : QByteArray()) + name;
    lower = lower.toLower();
    if (_defined.contains(lower)) {
        return true; // the first definition in a request wins
    }
    // Marked before the body is compiled, so a step inside it that defines the same name again is
    // ignored.
    _defined.insert(lower, true);
    Context ctx;
    ctx.file = step.value("file").toString(QString::fromUtf8(outer.file)).toUtf8();
    ctx.lineStart = uint32_t(step.value("def_line").toInt(int(outer.line)));
    ctx.line = ctx.lineStart;
    QJsonValue params = step.value("params");
    // A numeric count is compared as a double before it is converted to an integer. The check
    // stands ahead of the host data allocation, so this error has nothing to discard.
    if (params.isArray() ? params.toArray().size() > kMaxParams
                         : params.isDouble() && !(params.toDouble() >= 0 && params.toDouble() <= kMaxParams)) {
        *error = QStringLiteral("\"params\" of %1 must be from 0 to %2 parameters")
                     .arg(QString::fromUtf8(name), QString::number(kMaxParams));
        return false;
    }
    ctx.data = new HostData;
    if (params.isArray()) {
        for (const QJsonValue& p : params.toArray()) {
            ctx.params.push_back(p.toString().toUtf8());
        }
    } else {
        // Without "params", the count follows the step's arguments: three of them give p1, p2 and
        // p3. A receiver that a call step puts in front is not counted, since it was added to a
        // copy of the list.
        int n = params.isDouble() ? params.toInt() : step.value("args").toArray().size();
        for (int i = 0; i < n; i++) {
            ctx.params.push_back("p" + QByteArray::number(i + 1));
        }
    }
    ctx.lastVar = uint32_t(ctx.params.size());
    bool closure = name.startsWith("{closure}@");
    if (closure) {
        ctx.fnFlags = KOVO_ACC_CLOSURE;
    }
    // One receive op per parameter, with its index from 0, comes ahead of the body.
    for (size_t i = 0; i < ctx.params.size(); i++) {
        kovo_op& recv = ctx.add(KOVO_RECV);
        recv.lineno = ctx.lineStart;
        KVAL_LONG(&recv.op1, kovo_long(i));
    }
    if (!compileSteps(ctx, step.value("body").toArray(), error)) {
        ctx.discard();
        return false;
    }
    // Name with class, file, body and parameter count tell the entries apart, and the "fn:" prefix
    // separates them from whole files.
    QByteArray key = "fn:" + lower + ":" + ctx.file + ":" + digest(step.value("body")) + ":"
                     + QByteArray::number(qulonglong(ctx.params.size()));
    kovo_op_array *op = nullptr;
    if (_cache && _cache->contains(key)) {
        ctx.discard();
        op = _cache->value(key);
    } else {
        // The unique internal name of a closure serves for lookups here, while the op array shows
        // the plain one.
        QByteArray shown = closure ? QByteArray("{closure}") : name;
        kovo_string *fname = kovo_string_init_interned(shown.constData(), size_t(shown.size()), 1);
        op = finish(ctx, key, fname, scope);
        if (scope) {
            op->fn_flags |= KOVO_ACC_PUBLIC | (step.value("static").toBool() ? KOVO_ACC_STATIC : 0);
            // The engine marks a class's constructor and destructor.
            const QByteArray method = name.toLower();
            op->fn_flags |= method == "__construct" ? KOVO_ACC_CTOR : method == "__destruct" ? KOVO_ACC_DTOR : 0;
        }
    }
    // Recorded on a cache hit as well. Functions defined inside the body were appended while it
    // was compiled, so this entry is the last one, which defineClosure() relies on.
    _functions.append(Function{op, name.toLower(), scope, false});
    return true;
}

// Handles three cases: a missing file and a file read at run time get just a host step, while
// given steps or eval code are compiled now. Functions in that code are thus in the function list
// before the include runs.
bool KovoCompiler::compileInclude(Context& outer, const QJsonObject& step, QString *error)
{
    static const struct {
        const char *name;
        uint32_t kind;
    } kinds[] = {{"include", KOVO_INCLUDE}, {"include_once", KOVO_INCLUDE_ONCE}, {"require", KOVO_REQUIRE},
                 {"require_once", KOVO_REQUIRE_ONCE}};
    bool eval = step.contains("eval");
    // Zero means that no kind has been recognised yet.
    uint32_t kind = eval ? KOVO_EVAL : 0;
    QByteArray file;
    if (eval) {
        file = outer.file + "(" + QByteArray::number(outer.line) + ") : eval()'d code";
    } else {
        file = step.value("include").toString().toUtf8();
        QByteArray name = step.value("kind").toString("include").toUtf8();
        for (const auto& k : kinds) {
            if (name == k.name) {
                kind = k.kind;
            }
        }
        if (!kind || file.isEmpty()) {
            *error = QStringLiteral("an include step needs a file and a kind of include, include_once, require or require_once");
            return false;
        }
    }
    QJsonValue body = eval ? step.value("eval") : step.value("script");
    KovoHostStep *s = outer.step(KovoHostStep::Include);
    s->level = int(kind);
    s->text = file;
    s->missing = step.value("missing").toBool();
    // Without a script the file is read from disk when the step runs, through the compile hook.
    s->fromDisk = !eval && !s->missing && !step.contains("script");
    if (!s->missing && !s->fromDisk) {
        Context ctx;
        ctx.file = file;
        ctx.data = new HostData;
        ctx.line = 1;
        // What this code reports is stored with the include step and so stays apart from the
        // diagnostics of the main file.
        ctx.diagnostics = &s->diagnostics;
        if (!compileSteps(ctx, body.toArray(), error)) {
            ctx.discard();
            return false;
        }
        // The prefix differs from the one in compile(), so a file used both as main script and as
        // include has two entries.
        QByteArray key = "code:" + file + ":" + digest(body);
        if (_cache && _cache->contains(key)) {
            ctx.discard();
            // The step only borrows the op array; the cache, or the compiler's _fresh list, holds
            // it, and deleting the step leaves it alone.
            s->code = _cache->value(key);
        } else {
            s->code = finish(ctx, key, nullptr, nullptr);
        }
    }
    kovo_op& op = outer.add(KOVO_INCLUDE_OR_EVAL);
    op.extended_value = kind;
    KVAL_STR(&op.op1, kovo_string_init_interned(file.constData(), size_t(file.size()), 1));
    op.extra = s;
    return true;
}

// Gives each closure a name made of file, line and a running number, then defines it like a
// function. The number starts at 0 in each compiler, so compiling the same script again yields the
// same names and can hit the cache.
kovo_op_array *KovoCompiler::defineClosure(Context& outer, const QJsonObject& def, const QJsonValue& body, QString *error)
{
    if (!body.isArray()) {
        *error = QStringLiteral("a closure's body must be an array of steps");
        return nullptr;
    }
    // A copy of the definition, with the steps put under "body", where defineFunction() looks for
    // them.
    QJsonObject step = def;
    step.insert("body", body);
    if (!step.contains("def_line")) {
        step.insert("def_line", int(outer.line));
    }
    // Every closure is a function of its own, named "{closure}", known by no name.
    QByteArray key = "{closure}@" + step.value("file").toString(QString::fromUtf8(outer.file)).toUtf8() + ":"
                     + QByteArray::number(step.value("def_line").toInt()) + "#" + QByteArray::number(_closures++);
    int before = _functions.size();
    if (!defineFunction(outer, key, nullptr, step, error)) {
        return nullptr;
    }
    // defineFunction() also succeeds without adding an entry when the name is already taken; the
    // unchanged count shows that, and the last entry would then be some other function.
    if (_functions.size() == before) {
        return nullptr;
    }
    Function& f = _functions.last();
    // defineFunction() records each function as reachable by name, so the mark is corrected here.
    f.closure = true;
    return f.op;
}
