// Module registry, function registration, parameter parsing, constants and
// the information page.

#include "kovo_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

kovo_hash_table module_registry;
kovo_hash_table *kovo_constants = nullptr;

namespace {

int g_nextModuleNumber = 1;
kovo_module_entry *g_currentModule = nullptr;
QByteArray g_info;

void functionDtor(kval *v)
{
    kovo_function *f = static_cast<kovo_function *>(v->value.ptr);
    if (f && f->type == KOVO_INTERNAL_FUNCTION) {
        pefree(f, 1);
    }
}

std::string activeName()
{
    const char *space = "";
    const char *cls = get_active_class_name(&space);
    std::string name = cls;
    name += space;
    name += get_active_function_name() ? get_active_function_name() : "";
    return name;
}

} // namespace

void kovo_modules_init()
{
    kovo_hash_init(&module_registry, 32, nullptr, 1);
}

kovo_hash_table *kovo_new_function_table()
{
    kovo_hash_table *ht = static_cast<kovo_hash_table *>(pemalloc(sizeof(kovo_hash_table), 1));
    kovo_hash_init(ht, 1024, functionDtor, 1);
    return ht;
}

int kovo_register_functions(kovo_class_entry *scope, const kovo_function_entry *functions, kovo_hash_table *function_table, int type)
{
    if (!function_table) {
        function_table = EG(function_table);
    }
    int count = 0;
    for (const kovo_function_entry *fe = functions; fe && fe->fname; fe++, count++) {
        kovo_internal_function *f = static_cast<kovo_internal_function *>(pemalloc(sizeof(kovo_internal_function), 1));
        memset(f, 0, sizeof(*f));
        f->type = KOVO_INTERNAL_FUNCTION;
        f->handler = fe->handler;
        f->function_name = kovo_string_init_interned(fe->fname, strlen(fe->fname), 1);
        f->scope = scope;
        f->module = g_currentModule;
        f->fn_flags = fe->flags ? fe->flags : (scope ? KOVO_ACC_PUBLIC : 0);
        if (fe->arg_info) {
            uintptr_t required = uintptr_t(fe->arg_info[0].name);
            f->num_args = fe->num_args;
            f->required_num_args = required == uintptr_t(-1) ? fe->num_args : uint32_t(required);
            f->arg_info = const_cast<kovo_internal_arg_info *>(fe->arg_info + 1);
        }
        size_t len = strlen(fe->fname);
        char *lower = static_cast<char *>(pemalloc(len + 1, 1));
        kovo_str_tolower_copy(lower, fe->fname, len);
        if (scope) {
            bool ctor = strcmp(lower, "__construct") == 0;
            if (!ctor && scope->name->len == len) {
                char *cls = static_cast<char *>(pemalloc(len + 1, 1));
                kovo_str_tolower_copy(cls, scope->name->val, len);
                ctor = memcmp(cls, lower, len) == 0;
                pefree(cls, 1);
            }
            if (ctor) {
                f->fn_flags |= KOVO_ACC_CTOR;
                if (!scope->constructor) {
                    scope->constructor = reinterpret_cast<kovo_function *>(f);
                }
            }
        }
        if (!kovo_hash_str_add_ptr(function_table, lower, len, f)) {
            kovo_error(type == KOVO_MODULE_PERSISTENT ? E_CORE_WARNING : E_WARNING,
                       "Function registration failed - duplicate name - %s%s%s", scope ? scope->name->val : "",
                       scope ? "::" : "", fe->fname);
            pefree(lower, 1);
            pefree(f, 1);
            kovo_unregister_functions(functions, count, function_table);
            return KOVO_FAILURE;
        }
        pefree(lower, 1);
    }
    return KOVO_SUCCESS;
}

void kovo_unregister_functions(const kovo_function_entry *functions, int count, kovo_hash_table *function_table)
{
    if (!function_table) {
        function_table = EG(function_table);
    }
    int i = 0;
    for (const kovo_function_entry *fe = functions; fe && fe->fname && (count == -1 || i < count); fe++, i++) {
        size_t len = strlen(fe->fname);
        char *lower = static_cast<char *>(pemalloc(len + 1, 1));
        kovo_str_tolower_copy(lower, fe->fname, len);
        kovo_hash_str_del(function_table, lower, len);
        pefree(lower, 1);
    }
}

kovo_module_entry *kovo_register_module_ex(kovo_module_entry *module)
{
    size_t len = strlen(module->name);
    char *lower = static_cast<char *>(pemalloc(len + 1, 1));
    kovo_str_tolower_copy(lower, module->name, len);
    if (kovo_hash_str_exists(&module_registry, lower, len)) {
        kovo_error(E_CORE_WARNING, "Module '%s' already loaded", module->name);
        pefree(lower, 1);
        return nullptr;
    }
    module->module_number = g_nextModuleNumber++;
    module->type = KOVO_MODULE_PERSISTENT;
    kovo_module_entry *previous = g_currentModule;
    g_currentModule = module;
    if (module->functions
        && kovo_register_functions(nullptr, module->functions, nullptr, KOVO_MODULE_PERSISTENT) != KOVO_SUCCESS) {
        g_currentModule = previous;
        kovo_error(E_CORE_WARNING, "%s: Unable to register functions, unable to load", module->name);
        pefree(lower, 1);
        return nullptr;
    }
    g_currentModule = previous;
    kovo_hash_str_add_ptr(&module_registry, lower, len, module);
    pefree(lower, 1);
    KovoRecord::add({{"ev", "module_registered"}, {"module", QString::fromUtf8(module->name)}});
    return module;
}

int kovo_startup_module_ex(kovo_module_entry *module)
{
    if (module->module_started) {
        return KOVO_SUCCESS;
    }
    module->module_started = 1;
    if (!module->module_startup_func) {
        return KOVO_SUCCESS;
    }
    kovo_module_entry *previous = g_currentModule;
    g_currentModule = module;
    KovoRecord::add({{"ev", "minit"}, {"module", QString::fromUtf8(module->name)}});
    int r = module->module_startup_func(module->type, module->module_number);
    g_currentModule = previous;
    if (r != KOVO_SUCCESS) {
        // A failing module must not take the whole process down.
        kovo_error(E_CORE_WARNING, "Unable to start %s module", module->name);
        return KOVO_FAILURE;
    }
    return KOVO_SUCCESS;
}

int kovo_startup_module(kovo_module_entry *module)
{
    kovo_module_entry *m = kovo_register_module_ex(module);
    if (!m) {
        return KOVO_FAILURE;
    }
    return kovo_startup_module_ex(m);
}

kovo_module_entry *kovo_find_module(const char *name)
{
    size_t len = strlen(name);
    std::string lower(name, len);
    kovo_str_tolower(&lower[0], len);
    return static_cast<kovo_module_entry *>(kovo_hash_str_find_ptr(&module_registry, lower.data(), len));
}

QList<kovo_module_entry *> kovo_registered_modules()
{
    QList<kovo_module_entry *> modules;
    void *p;
    KOVO_HASH_FOREACH_PTR(&module_registry, p) {
        modules.append(static_cast<kovo_module_entry *>(p));
    } KOVO_HASH_FOREACH_END();
    return modules;
}

static void cleanModuleConstants(int module_number)
{
    if (!kovo_constants) {
        return;
    }
    for (uint32_t i = 0; i < kovo_constants->used; i++) {
        kovo_bucket *b = kovo_constants->buckets + i;
        if (KV_IS_UNDEF(&b->val)) {
            continue;
        }
        kovo_constant *c = static_cast<kovo_constant *>(b->val.value.ptr);
        if (c->module_number == module_number) {
            kovo_hash_del(kovo_constants, b->key);
            if (KV_IS_STRING(&c->value)) {
                kovo_string_release(KV_STR(&c->value));
            }
            pefree(c, 1);
        }
    }
}

void kovo_unregister_module(kovo_module_entry *module)
{
    if (module->functions) {
        kovo_unregister_functions(module->functions, -1, nullptr);
    }
    kovo_unregister_ini_entries(module->module_number);
    cleanModuleConstants(module->module_number);
    kovo_resource_types_shutdown(module->module_number);
    size_t len = strlen(module->name);
    std::string lower(module->name, len);
    kovo_str_tolower(&lower[0], len);
    kovo_hash_str_del(&module_registry, lower.data(), len);
}

/* Parameter parsing. */

static const char *expectedName(char c)
{
    switch (c) {
    case 'l':
        return "integer";
    case 'd':
        return "float";
    case 's':
    case 'S':
        return "string";
    case 'a':
    case 'h':
        return "array";
    case 'b':
        return "boolean";
    case 'o':
    case 'O':
        return "object";
    case 'r':
        return "resource";
    default:
        return "a valid value";
    }
}

static bool parseLong(kval *arg, kovo_long *out, bool quiet)
{
    switch (KV_TYPE(arg)) {
    case KOVO_IS_LONG:
        *out = KV_LVAL(arg);
        return true;
    case KOVO_IS_DOUBLE: {
        double d = KV_DVAL(arg);
        if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) {
            return false;
        }
        *out = kovo_long(d);
        return true;
    }
    case KOVO_IS_STRING: {
        kovo_long l = 0;
        double d = 0;
        uint8_t t = kovo_is_numeric_string(KV_STRVAL(arg), KV_STRLEN(arg), &l, &d, 0);
        if (!t) {
            t = kovo_is_numeric_string(KV_STRVAL(arg), KV_STRLEN(arg), &l, &d, 1);
            if (!t) {
                return false;
            }
            if (!quiet) {
                kovo_error(E_NOTICE, "A non well formed numeric value encountered");
            }
        }
        if (t == KOVO_IS_DOUBLE) {
            if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) {
                return false;
            }
            l = kovo_long(d);
        }
        *out = l;
        return true;
    }
    case KOVO_IS_NULL:
    case KOVO_IS_FALSE:
        *out = 0;
        return true;
    case KOVO_IS_TRUE:
        *out = 1;
        return true;
    default:
        return false;
    }
}

static int parseArgs(uint32_t num_args, const char *spec, va_list *va, bool quiet)
{
    // Count the arguments the type specifiers allow; the specifiers of the
    // arguments given (and whether each may be null) are noted on the way,
    // so that the loop below need not read the text again.
    uint32_t min = 0, max = 0;
    bool optional = false;
    char kinds[32];
    bool nullables[32];
    const char *lastKind = nullptr;
    for (const char *p = spec;; p++) {
        switch (*p) {
        case '\0':
            break;
        case '|':
            optional = true;
            continue;
        case '/':
            continue;
        case '!':
            // "x!" and "x/!": x may be null.
            if (lastKind && max <= 32 && (p == lastKind + 1 || (p == lastKind + 2 && p[-1] == '/'))) {
                nullables[max - 1] = true;
            }
            continue;
        default:
            if (max < 32) {
                kinds[max] = *p;
                nullables[max] = false;
            }
            lastKind = p;
            max++;
            if (!optional) {
                min++;
            }
            continue;
        }
        break;
    }
    if (num_args < min || num_args > max) {
        if (!quiet) {
            std::string name = activeName();
            kovo_error(E_WARNING, "%s() expects %s %u parameter%s, %u given", name.c_str(),
                       min == max ? "exactly" : (num_args < min ? "at least" : "at most"),
                       num_args < min ? min : max, (num_args < min ? min : max) == 1 ? "" : "s", num_args);
        }
        return KOVO_FAILURE;
    }
    kovo_execute_data *ex = EG(current_execute_data);
    // More specifiers than noted: read them from the text as they come.
    const char *rest = max > 32 ? spec : nullptr;
    for (uint32_t i = 0; i < num_args;) {
        char c;
        bool nullable;
        if (!rest) {
            c = kinds[i];
            nullable = nullables[i];
        } else {
            while (*rest == '|' || *rest == '!' || *rest == '/') {
                rest++;
            }
            c = *rest;
            nullable = rest[1] == '!' || (rest[1] == '/' && rest[2] == '!');
            rest++;
        }
        kval *arg = KOVO_CALL_ARG(ex, i + 1);
        KVAL_DEREF(arg);
        bool isNull = KV_IS_NULL(arg) || KV_IS_UNDEF(arg);
        bool ok = true;
        switch (c) {
        case 'l': {
            kovo_long *out = va_arg(*va, kovo_long *);
            kovo_bool *isNullOut = nullable ? va_arg(*va, kovo_bool *) : nullptr;
            if (nullable && isNull) {
                *out = 0;
                *isNullOut = 1;
                break;
            }
            if (isNullOut) {
                *isNullOut = 0;
            }
            ok = parseLong(arg, out, quiet);
            break;
        }
        case 'd': {
            double *out = va_arg(*va, double *);
            kovo_bool *isNullOut = nullable ? va_arg(*va, kovo_bool *) : nullptr;
            if (nullable && isNull) {
                *out = 0;
                *isNullOut = 1;
                break;
            }
            if (isNullOut) {
                *isNullOut = 0;
            }
            if (KV_IS_DOUBLE(arg)) {
                *out = KV_DVAL(arg);
            } else if (KV_IS_STRING(arg)) {
                kovo_long l;
                double d;
                uint8_t t = kovo_is_numeric_string(KV_STRVAL(arg), KV_STRLEN(arg), &l, &d, 0);
                ok = t != 0;
                *out = t == KOVO_IS_DOUBLE ? d : double(l);
            } else {
                kovo_long l = 0;
                ok = parseLong(arg, &l, quiet);
                *out = double(l);
            }
            break;
        }
        case 's':
        case 'S': {
            char **outS = c == 's' ? va_arg(*va, char **) : nullptr;
            size_t *outLen = c == 's' ? va_arg(*va, size_t *) : nullptr;
            kovo_string **outStr = c == 'S' ? va_arg(*va, kovo_string **) : nullptr;
            if (nullable && isNull) {
                if (outS) {
                    *outS = nullptr;
                    *outLen = 0;
                } else {
                    *outStr = nullptr;
                }
                break;
            }
            switch (KV_TYPE(arg)) {
            case KOVO_IS_STRING:
                break;
            case KOVO_IS_LONG:
            case KOVO_IS_DOUBLE:
            case KOVO_IS_NULL:
            case KOVO_IS_UNDEF:
            case KOVO_IS_FALSE:
            case KOVO_IS_TRUE:
                kovo_convert_to_string(arg);
                break;
            default:
                ok = false;
                break;
            }
            if (ok) {
                if (outS) {
                    *outS = KV_STRVAL(arg);
                    *outLen = KV_STRLEN(arg);
                } else {
                    *outStr = KV_STR(arg);
                }
            }
            break;
        }
        case 'b': {
            kovo_bool *out = va_arg(*va, kovo_bool *);
            kovo_bool *isNullOut = nullable ? va_arg(*va, kovo_bool *) : nullptr;
            if (nullable && isNull) {
                *out = 0;
                *isNullOut = 1;
                break;
            }
            if (isNullOut) {
                *isNullOut = 0;
            }
            if (KV_TYPE(arg) <= KOVO_IS_STRING) {
                *out = kovo_val_is_true(arg);
            } else {
                ok = false;
            }
            break;
        }
        case 'a':
        case 'z':
        case 'o':
        case 'r': {
            kval **out = va_arg(*va, kval **);
            if (nullable && isNull) {
                *out = nullptr;
                break;
            }
            if (c == 'z') {
                *out = arg;
            } else if ((c == 'a' && KV_IS_ARRAY(arg)) || (c == 'o' && KV_IS_OBJECT(arg))
                       || (c == 'r' && KV_IS_RESOURCE(arg))) {
                *out = arg;
            } else {
                ok = false;
            }
            break;
        }
        case 'O': {
            kval **out = va_arg(*va, kval **);
            kovo_class_entry *ce = va_arg(*va, kovo_class_entry *);
            if (nullable && isNull) {
                *out = nullptr;
                break;
            }
            ok = KV_IS_OBJECT(arg) && (!ce || kovo_instanceof_function(KV_OBJCE(arg), ce));
            if (ok) {
                *out = arg;
            }
            break;
        }
        case 'h': {
            kovo_hash_table **out = va_arg(*va, kovo_hash_table **);
            if (nullable && isNull) {
                *out = nullptr;
                break;
            }
            if (KV_IS_ARRAY(arg)) {
                *out = KV_ARR(arg);
            } else {
                ok = false;
            }
            break;
        }
        default:
            if (!quiet) {
                kovo_error(E_CORE_ERROR, "%s(): bad type specifier while parsing parameters", activeName().c_str());
            }
            return KOVO_FAILURE;
        }
        if (!ok) {
            if (!quiet) {
                std::string name = activeName();
                kovo_error(E_WARNING, "%s() expects parameter %u to be %s, %s given", name.c_str(), i + 1,
                           expectedName(c), kovo_kval_type_name(arg));
            }
            return KOVO_FAILURE;
        }
        i++;
    }
    return KOVO_SUCCESS;
}

int kovo_parse_parameters(uint32_t num_args, const char *type_spec, ...)
{
    va_list va;
    va_start(va, type_spec);
    int r = parseArgs(num_args, type_spec, &va, false);
    va_end(va);
    return r;
}

int kovo_parse_parameters_quiet(uint32_t num_args, const char *type_spec, ...)
{
    va_list va;
    va_start(va, type_spec);
    int r = parseArgs(num_args, type_spec, &va, true);
    va_end(va);
    return r;
}

void kovo_wrong_param_count(void)
{
    std::string name = activeName();
    kovo_error(E_WARNING, "Wrong parameter count for %s()", name.c_str());
}

/* Constants. */

void kovo_constants_init()
{
    kovo_constants = static_cast<kovo_hash_table *>(pemalloc(sizeof(kovo_hash_table), 1));
    kovo_hash_init(kovo_constants, 256, nullptr, 1);
    EG(kovo_constants) = kovo_constants;
}

void kovo_constants_shutdown()
{
    if (!kovo_constants) {
        return;
    }
    void *p;
    KOVO_HASH_FOREACH_PTR(kovo_constants, p) {
        kovo_constant *c = static_cast<kovo_constant *>(p);
        if (KV_IS_STRING(&c->value)) {
            kovo_string_release(KV_STR(&c->value));
        }
        pefree(c, 1);
    } KOVO_HASH_FOREACH_END();
    kovo_hash_destroy(kovo_constants);
    pefree(kovo_constants, 1);
    kovo_constants = nullptr;
    EG(kovo_constants) = nullptr;
}

int kovo_register_constant(kovo_constant *c)
{
    kovo_string *key = c->name;
    bool lower = !(c->flags & CONST_CS);
    if (lower) {
        key = kovo_string_tolower(c->name);
    }
    kovo_constant *copy = static_cast<kovo_constant *>(pemalloc(sizeof(kovo_constant), 1));
    *copy = *c;
    int r = KOVO_SUCCESS;
    if (!kovo_hash_add_ptr(kovo_constants, key, copy)) {
        kovo_error(E_NOTICE, "Constant %s already defined", c->name->val);
        pefree(copy, 1);
        if (KV_IS_STRING(&c->value)) {
            kovo_string_release(KV_STR(&c->value));
        }
        r = KOVO_FAILURE;
    }
    if (lower) {
        kovo_string_release(key);
    }
    return r;
}

static void registerConstant(const char *name, size_t name_len, kval *value, int flags, int module_number)
{
    kovo_constant c;
    c.value = *value;
    c.name = kovo_string_init_interned(name, name_len, 1);
    c.flags = flags;
    c.module_number = module_number;
    kovo_register_constant(&c);
}

void kovo_register_long_constant(const char *name, size_t name_len, kovo_long lval, int flags, int module_number)
{
    kval v;
    KVAL_LONG(&v, lval);
    registerConstant(name, name_len, &v, flags, module_number);
}

void kovo_register_double_constant(const char *name, size_t name_len, double dval, int flags, int module_number)
{
    kval v;
    KVAL_DOUBLE(&v, dval);
    registerConstant(name, name_len, &v, flags, module_number);
}

void kovo_register_bool_constant(const char *name, size_t name_len, kovo_bool bval, int flags, int module_number)
{
    kval v;
    KVAL_BOOL(&v, bval);
    registerConstant(name, name_len, &v, flags, module_number);
}

void kovo_register_stringl_constant(const char *name, size_t name_len, const char *strval, size_t strlen_, int flags,
                                    int module_number)
{
    kval v;
    KVAL_STR(&v, kovo_string_init_interned(strval, strlen_, 1));
    registerConstant(name, name_len, &v, flags, module_number);
}

void kovo_register_string_constant(const char *name, size_t name_len, const char *strval, int flags, int module_number)
{
    kovo_register_stringl_constant(name, name_len, strval, strlen(strval), flags, module_number);
}

kval *kovo_get_constant_str(const char *name, size_t name_len)
{
    if (!kovo_constants) {
        return nullptr;
    }
    kovo_constant *c = static_cast<kovo_constant *>(kovo_hash_str_find_ptr(kovo_constants, name, name_len));
    if (!c) {
        std::string lower(name, name_len);
        kovo_str_tolower(&lower[0], name_len);
        c = static_cast<kovo_constant *>(kovo_hash_str_find_ptr(kovo_constants, lower.data(), name_len));
        if (c && (c->flags & CONST_CS)) {
            c = nullptr;
        }
    }
    return c ? &c->value : nullptr;
}

kval *kovo_get_constant(kovo_string *name)
{
    return kovo_get_constant_str(name->val, name->len);
}

/* The information page, as text. */

void kovo_info_begin()
{
    g_info.clear();
}

QByteArray kovo_info_take()
{
    QByteArray r = g_info;
    g_info.clear();
    return r;
}

static void infoColumns(int num_cols, va_list ap)
{
    for (int i = 0; i < num_cols; i++) {
        const char *col = va_arg(ap, const char *);
        if (i) {
            g_info.append(" => ");
        }
        g_info.append(col ? col : "");
    }
    g_info.append('\n');
}

void php_info_print_table_start(void)
{
    g_info.append('\n');
}

void php_info_print_table_end(void)
{
}

void php_info_print_table_header(int num_cols, ...)
{
    va_list ap;
    va_start(ap, num_cols);
    infoColumns(num_cols, ap);
    va_end(ap);
}

void php_info_print_table_row(int num_cols, ...)
{
    va_list ap;
    va_start(ap, num_cols);
    infoColumns(num_cols, ap);
    va_end(ap);
}

void php_info_print_module(kovo_module_entry *module)
{
    g_info.append('\n').append(module->name).append('\n');
    if (module->info_func) {
        module->info_func(module);
    } else {
        display_ini_entries(module->name, module->module_number);
    }
}

void kovo_info_append(const char *text)
{
    g_info.append(text);
}
