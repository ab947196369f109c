// The engine's standard functions that extensions call by name or that
// scripts use: ini_set and friends, error_reporting, trigger_error,
// function_exists, serialize, json_encode, memory usage, and the outside
// statistics function kovo_report_statistics (which records its array).

#include "KovoStandins.h"

#include "kovo_internal.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace {

const long kJsonHexTag = 1;
const long kJsonPreserveZeroFraction = 1024;

void jsonString(QByteArray *out, const char *s, size_t len, long options, bool *ok)
{
    out->append('"');
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0;
    while (i < len) {
        unsigned char c = p[i];
        uint32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < len && (p[i + 1] & 0xC0) == 0x80) {
            cp = ((c & 0x1F) << 6) | (p[i + 1] & 0x3F);
            n = 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < len && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) {
            cp = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            n = 3;
        } else if ((c & 0xF8) == 0xF0 && i + 3 < len && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80
                   && (p[i + 3] & 0xC0) == 0x80) {
            cp = ((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
            n = 4;
        } else {
            *ok = false; // malformed UTF-8
            return;
        }
        i += n;
        char buf[16];
        switch (cp) {
        case '"':
            out->append("\\\"");
            continue;
        case '\\':
            out->append("\\\\");
            continue;
        case '/':
            out->append("\\/");
            continue;
        case '\b':
            out->append("\\b");
            continue;
        case '\f':
            out->append("\\f");
            continue;
        case '\n':
            out->append("\\n");
            continue;
        case '\r':
            out->append("\\r");
            continue;
        case '\t':
            out->append("\\t");
            continue;
        default:
            break;
        }
        if ((options & kJsonHexTag) && (cp == '<' || cp == '>')) {
            snprintf(buf, sizeof buf, "\\u%04X", cp);
            out->append(buf);
        } else if (cp < 0x20) {
            snprintf(buf, sizeof buf, "\\u%04x", cp);
            out->append(buf);
        } else if (cp < 0x80) {
            out->append(char(cp));
        } else if (cp < 0x10000) {
            snprintf(buf, sizeof buf, "\\u%04x", cp);
            out->append(buf);
        } else {
            uint32_t v = cp - 0x10000;
            snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
            out->append(buf);
        }
    }
    out->append('"');
}

bool encode(kval *v, long options, QByteArray *out, int depth)
{
    v = kovo_val_deref(v);
    if (depth > 512) {
        return false;
    }
    switch (KV_TYPE(v)) {
    case KOVO_IS_UNDEF:
    case KOVO_IS_NULL:
        out->append("null");
        return true;
    case KOVO_IS_FALSE:
        out->append("false");
        return true;
    case KOVO_IS_TRUE:
        out->append("true");
        return true;
    case KOVO_IS_LONG:
        out->append(QByteArray::number(qlonglong(KV_LVAL(v))));
        return true;
    case KOVO_IS_DOUBLE: {
        double d = KV_DVAL(v);
        if (!std::isfinite(d)) {
            return false;
        }
        // serialize_precision -1: the shortest form that reads back the same.
        char buf[64];
        size_t n = kovo_format_double(buf, sizeof buf, d, -1, 'e');
        out->append(buf, int(n));
        if ((options & kJsonPreserveZeroFraction) && !strpbrk(buf, ".e")) {
            out->append(".0");
        }
        return true;
    }
    case KOVO_IS_STRING: {
        bool ok = true;
        jsonString(out, KV_STRVAL(v), KV_STRLEN(v), options, &ok);
        return ok;
    }
    case KOVO_IS_ARRAY:
    case KOVO_IS_OBJECT: {
        kovo_hash_table *ht = KV_IS_ARRAY(v) ? KV_ARR(v) : KV_OBJ(v)->properties;
        bool list = KV_IS_ARRAY(v);
        kovo_ulong h;
        kovo_string *key;
        kval *val;
        kovo_ulong expect = 0;
        if (ht && list) {
            KOVO_HASH_FOREACH_KEY_VAL(ht, h, key, val) {
                (void)val;
                if (key || h != expect++) {
                    list = false;
                }
            } KOVO_HASH_FOREACH_END();
        }
        if (ht && KOVO_HASH_IS_PROTECTED(ht)) {
            return false; // recursion
        }
        out->append(list ? '[' : '{');
        bool first = true;
        if (ht) {
            KOVO_HASH_PROTECT(ht);
            bool ok = true;
            KOVO_HASH_FOREACH_KEY_VAL(ht, h, key, val) {
                if (!ok) {
                    break;
                }
                if (!first) {
                    out->append(',');
                }
                first = false;
                if (!list) {
                    if (key) {
                        jsonString(out, key->val, key->len, options, &ok);
                    } else {
                        out->append('"').append(QByteArray::number(qlonglong(h))).append('"');
                    }
                    out->append(':');
                }
                ok = ok && encode(val, options, out, depth + 1);
            } KOVO_HASH_FOREACH_END();
            KOVO_HASH_UNPROTECT(ht);
            if (!ok) {
                return false;
            }
        }
        out->append(list ? ']' : '}');
        return true;
    }
    default:
        return false;
    }
}

KIF_FUNCTION(ini_set)
{
    kovo_string *name, *value;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "SS", &name, &value) == KOVO_FAILURE) {
        return;
    }
    kovo_bool exists;
    char *old = kovo_ini_string_ex(name->val, name->len, 0, &exists);
    if (!exists) {
        RETURN_FALSE;
    }
    kovo_string *oldCopy = kovo_string_init(old ? old : "", old ? strlen(old) : 0, 0);
    if (kovo_alter_ini_entry_ex(name, value, PHP_INI_USER, PHP_INI_STAGE_RUNTIME, 0) == KOVO_SUCCESS) {
        RETURN_STR(oldCopy);
    }
    kovo_string_release(oldCopy);
    RETURN_FALSE;
}

KIF_FUNCTION(ini_get)
{
    kovo_string *name;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "S", &name) == KOVO_FAILURE) {
        return;
    }
    kovo_bool exists;
    char *v = kovo_ini_string_ex(name->val, name->len, 0, &exists);
    if (!exists) {
        RETURN_FALSE;
    }
    RETURN_STRING(v ? v : "");
}

KIF_FUNCTION(constant)
{
    kovo_string *name;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "S", &name) == KOVO_FAILURE) {
        return;
    }
    kval *c = kovo_get_constant_str(name->val, name->len);
    if (!c) {
        kovo_error(E_WARNING, "constant(): Couldn't find constant %s", name->val);
        return;
    }
    KVAL_COPY(return_value, c);
}

KIF_FUNCTION(ini_restore)
{
    kovo_string *name;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "S", &name) == KOVO_FAILURE) {
        return;
    }
    kovo_restore_ini_entry(name, PHP_INI_STAGE_RUNTIME);
}

KIF_FUNCTION(error_reporting)
{
    kval *level = nullptr;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|z", &level) == KOVO_FAILURE) {
        return;
    }
    kovo_long old = EG(error_reporting);
    if (level) {
        kovo_string *text = kovo_val_get_string(level);
        kovo_string *name = kovo_string_init("error_reporting", 15, 0);
        kovo_alter_ini_entry_ex(name, text, PHP_INI_USER, PHP_INI_STAGE_RUNTIME, 0);
        kovo_string_release(name);
        kovo_string_release(text);
    }
    RETURN_LONG(old);
}

KIF_FUNCTION(trigger_error)
{
    char *message;
    size_t len;
    kovo_long level = E_USER_NOTICE;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s|l", &message, &len, &level) == KOVO_FAILURE) {
        return;
    }
    if (level != E_USER_ERROR && level != E_USER_WARNING && level != E_USER_NOTICE && level != E_USER_DEPRECATED) {
        kovo_error(E_WARNING, "Invalid error type specified");
        RETURN_FALSE;
    }
    kovo_error(int(level), "%s", message);
    RETURN_TRUE;
}

KIF_FUNCTION(function_exists)
{
    char *name;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &name, &len) == KOVO_FAILURE) {
        return;
    }
    RETURN_BOOL(kovo_function_exists(name, len));
}

KIF_FUNCTION(strlen)
{
    char *text;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &text, &len) == KOVO_FAILURE) {
        return;
    }
    RETURN_LONG(kovo_long(len));
}

// get_extension_funcs(): the names of a module's functions in table order;
// false for a module that is not loaded.
KIF_FUNCTION(get_extension_funcs)
{
    char *name;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &name, &len) == KOVO_FAILURE) {
        return;
    }
    kovo_module_entry *module = kovo_find_module(name);
    if (!module || !module->functions) {
        RETURN_FALSE;
    }
    kovo_array_init(return_value);
    for (const kovo_function_entry *f = module->functions; f->fname; ++f) {
        kovo_add_next_index_string(return_value, f->fname);
    }
}

// get_parent_class() of a class name: the parent's name, false without one.
KIF_FUNCTION(get_parent_class)
{
    char *name;
    size_t len;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s", &name, &len) == KOVO_FAILURE) {
        return;
    }
    kovo_class_entry *ce = kovo_lookup_class_str(name, len);
    if (!ce || !ce->parent) {
        RETURN_FALSE;
    }
    RETURN_STRINGL(ce->parent->name->val, ce->parent->name->len);
}

KIF_FUNCTION(serialize)
{
    kval *value;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "z", &value) == KOVO_FAILURE) {
        return;
    }
    smart_str buf = {nullptr, 0};
    php_serialize_data_t state;
    PHP_VAR_SERIALIZE_INIT(state);
    php_var_serialize(&buf, value, &state);
    PHP_VAR_SERIALIZE_DESTROY(state);
    if (EG(exception)) {
        smart_str_free(&buf);
        RETURN_FALSE;
    }
    kovo_string *s = smart_str_extract(&buf);
    if (!s) {
        RETURN_EMPTY_STRING();
    }
    RETURN_STR(s);
}

KIF_FUNCTION(json_encode)
{
    kval *value;
    kovo_long options = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "z|l", &value, &options) == KOVO_FAILURE) {
        return;
    }
    QByteArray out;
    if (!kovo_standin_json_encode(value, long(options), &out)) {
        RETURN_FALSE;
    }
    RETURN_STRINGL(out.constData(), size_t(out.size()));
}

KIF_FUNCTION(memory_get_usage)
{
    kovo_bool real = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|b", &real) == KOVO_FAILURE) {
        return;
    }
    RETURN_LONG(kovo_long(kovo_memory_usage(real)));
}

KIF_FUNCTION(memory_get_peak_usage)
{
    kovo_bool real = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "|b", &real) == KOVO_FAILURE) {
        return;
    }
    RETURN_LONG(kovo_long(kovo_memory_peak_usage(real)));
}

KIF_FUNCTION(header)
{
    char *line;
    size_t len;
    kovo_bool replace = 1;
    kovo_long code = 0;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "s|bl", &line, &len, &replace, &code) == KOVO_FAILURE) {
        return;
    }
    sapi_add_header_ex(line, len, 1, replace);
    if (code) {
        SG(sapi_headers).http_response_code = int(code);
    }
}

KIF_FUNCTION(kovo_report_statistics)
{
    kval *record;
    if (kovo_parse_parameters(KOVO_NUM_ARGS(), "a", &record) == KOVO_FAILURE) {
        return;
    }
    KovoRecord::add({{"ev", "statistics"}, {"record", kovo_kval_to_json(record)}});
    RETURN_TRUE;
}

const kovo_function_entry standard_functions[] = {
    KOVO_FE(ini_set, nullptr)
    KOVO_FALIAS(ini_alter, ini_set, nullptr)
    KOVO_FE(ini_get, nullptr)
    KOVO_FE(ini_restore, nullptr)
    KOVO_FE(constant, nullptr)
    KOVO_FE(error_reporting, nullptr)
    KOVO_FE(trigger_error, nullptr)
    KOVO_FALIAS(user_error, trigger_error, nullptr)
    KOVO_FE(function_exists, nullptr)
    KOVO_FE(strlen, nullptr)
    KOVO_FE(serialize, nullptr)
    KOVO_FE(json_encode, nullptr)
    KOVO_FE(memory_get_usage, nullptr)
    KOVO_FE(memory_get_peak_usage, nullptr)
    KOVO_FE(header, nullptr)
    KOVO_FE(kovo_report_statistics, nullptr)
    KOVO_FE(header_remove, nullptr)
    KOVO_FE(http_response_code, nullptr)
    KOVO_FE(headers_sent, nullptr)
    KOVO_FE(flush, nullptr)
    KOVO_FE(get_extension_funcs, nullptr)
    KOVO_FE(get_parent_class, nullptr)
    KOVO_FE_END
};

int standardStartup(int, int module_number)
{
    kovo_standin_script_startup(module_number);
    KOVO_REGISTER_LONG_CONSTANT("JSON_HEX_TAG", kJsonHexTag, CONST_CS | CONST_PERSISTENT);
    KOVO_REGISTER_LONG_CONSTANT("JSON_PRESERVE_ZERO_FRACTION", kJsonPreserveZeroFraction, CONST_CS | CONST_PERSISTENT);
    return KOVO_SUCCESS;
}

kovo_module_entry standard_module = {
    KOVO_MODULE_HEADER_EX(KOVO_MODULE_API_NO_71),
    "standard",
    standard_functions,
    standardStartup,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "7.1.0",
    KOVO_MODULE_FOOTER_EX(KOVO_MODULE_BUILD_ID_71)
};

} // namespace

bool kovo_standin_json_encode(kval *value, long options, QByteArray *out)
{
    out->clear();
    bool ok = encode(value, options, out, 0);
    if (!ok) {
        out->clear();
    }
    return ok;
}

kovo_module_entry *kovo_standin_standard_module()
{
    return &standard_module;
}
