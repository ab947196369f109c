// Growable strings, the serializer, url decoding, paths and formatting.

#include "kovo_internal.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

struct php_serialize_data {
    int depth;
};

namespace {
int g_major = 7;
int g_minor = 1;
}

void kovo_engine_set_version(int major, int minor)
{
    g_major = major;
    g_minor = minor;
}

int kovo_engine_major_version(void)
{
    return g_major;
}

int kovo_engine_minor_version(void)
{
    return g_minor;
}

int kovo_engine_module_api_no()
{
    return g_minor >= 2 ? KOVO_MODULE_API_NO_72 : KOVO_MODULE_API_NO_71;
}

int kovo_engine_extension_api_no()
{
    return g_minor >= 2 ? KOVO_EXTENSION_API_NO_72 : KOVO_EXTENSION_API_NO_71;
}

const char *kovo_engine_extension_build_id()
{
    return g_minor >= 2 ? KOVO_EXTENSION_BUILD_ID_72 : KOVO_EXTENSION_BUILD_ID_71;
}

/* smart_str */

static void smartAlloc(smart_str *d, size_t add)
{
    if (!d->s) {
        d->a = add < 240 ? 240 : add + 240;
        d->s = kovo_string_alloc(d->a, 0);
        d->s->len = 0;
        return;
    }
    size_t need = d->s->len + add;
    if (need > d->a) {
        d->a = need + need / 2 + 64;
        size_t len = d->s->len;
        d->s = static_cast<kovo_string *>(erealloc(d->s, offsetof(kovo_string, val) + d->a + 1));
        d->s->len = len;
    }
}

void smart_str_appendl(smart_str *dest, const char *src, size_t len)
{
    smartAlloc(dest, len);
    memcpy(dest->s->val + dest->s->len, src, len);
    dest->s->len += len;
}

void smart_str_appends(smart_str *dest, const char *src)
{
    smart_str_appendl(dest, src, strlen(src));
}

void smart_str_appendc(smart_str *dest, char c)
{
    smartAlloc(dest, 1);
    dest->s->val[dest->s->len++] = c;
}

// Decimal digits written backwards from `end`; returns where they start.
// Serializing writes a length or an index for every value, and a formatted
// print costs many times this.
static char *decimalBackwards(char *end, kovo_ulong num)
{
    do {
        *--end = char('0' + num % 10);
        num /= 10;
    } while (num);
    return end;
}

void smart_str_append_long(smart_str *dest, kovo_long num)
{
    char buf[32];
    char *end = buf + sizeof buf;
    const kovo_ulong magnitude = num < 0 ? kovo_ulong(0) - kovo_ulong(num) : kovo_ulong(num);
    char *start = decimalBackwards(end, magnitude);
    if (num < 0) {
        *--start = '-';
    }
    smart_str_appendl(dest, start, size_t(end - start));
}

void smart_str_append_unsigned(smart_str *dest, kovo_ulong num)
{
    char buf[32];
    char *end = buf + sizeof buf;
    char *start = decimalBackwards(end, num);
    smart_str_appendl(dest, start, size_t(end - start));
}

void smart_str_append(smart_str *dest, const kovo_string *src)
{
    smart_str_appendl(dest, src->val, src->len);
}

void smart_str_0(smart_str *dest)
{
    if (dest->s) {
        dest->s->val[dest->s->len] = '\0';
    }
}

size_t smart_str_get_len(const smart_str *dest)
{
    return dest->s ? dest->s->len : 0;
}

void smart_str_free(smart_str *dest)
{
    if (dest->s) {
        kovo_string_release(dest->s);
        dest->s = nullptr;
    }
    dest->a = 0;
}

kovo_string *smart_str_extract(smart_str *dest)
{
    kovo_string *s = dest->s;
    if (s) {
        s->val[s->len] = '\0';
    }
    dest->s = nullptr;
    dest->a = 0;
    return s;
}

/* serialize */

static void serializeDouble(smart_str *buf, double d)
{
    if (isnan(d)) {
        smart_str_appends(buf, "NAN");
        return;
    }
    if (isinf(d)) {
        smart_str_appends(buf, d > 0 ? "INF" : "-INF");
        return;
    }
    // serialize_precision -1: the shortest form that reads back the same.
    char text[64];
    smart_str_appendl(buf, text, kovo_format_double(text, sizeof text, d, -1, 'E'));
}

static void serializeString(smart_str *buf, const char *s, size_t len)
{
    // s:<len>:"<bytes>"; in one piece: every key and string value passes here.
    char digits[32];
    char *digitsEnd = digits + sizeof digits;
    const char *digitsStart = decimalBackwards(digitsEnd, len);
    const size_t digitCount = size_t(digitsEnd - digitsStart);
    smartAlloc(buf, len + digitCount + 6);
    char *out = buf->s->val + buf->s->len;
    out[0] = 's';
    out[1] = ':';
    memcpy(out + 2, digitsStart, digitCount);
    out += 2 + digitCount;
    out[0] = ':';
    out[1] = '"';
    memcpy(out + 2, s, len);
    out += 2 + len;
    out[0] = '"';
    out[1] = ';';
    buf->s->len += len + digitCount + 6;
}

static void serializeValue(smart_str *buf, kval *v, php_serialize_data *state);

static void serializeTable(smart_str *buf, kovo_hash_table *ht, php_serialize_data *state)
{
    smart_str_append_unsigned(buf, ht->count);
    smart_str_appendl(buf, ":{", 2);
    kovo_ulong h;
    kovo_string *key;
    kval *val;
    KOVO_HASH_FOREACH_KEY_VAL(ht, h, key, val) {
        if (EG(exception)) {
            break;
        }
        if (key) {
            serializeString(buf, key->val, key->len);
        } else {
            smart_str_appendl(buf, "i:", 2);
            smart_str_append_long(buf, kovo_long(h));
            smart_str_appendc(buf, ';');
        }
        serializeValue(buf, val, state);
    } KOVO_HASH_FOREACH_END();
    smart_str_appendc(buf, '}');
}

static void serializeValue(smart_str *buf, kval *v, php_serialize_data *state)
{
    v = kovo_val_deref(v);
    switch (KV_TYPE(v)) {
    case KOVO_IS_FALSE:
        smart_str_appendl(buf, "b:0;", 4);
        return;
    case KOVO_IS_TRUE:
        smart_str_appendl(buf, "b:1;", 4);
        return;
    case KOVO_IS_LONG:
        smart_str_appendl(buf, "i:", 2);
        smart_str_append_long(buf, KV_LVAL(v));
        smart_str_appendc(buf, ';');
        return;
    case KOVO_IS_DOUBLE:
        smart_str_appendl(buf, "d:", 2);
        serializeDouble(buf, KV_DVAL(v));
        smart_str_appendc(buf, ';');
        return;
    case KOVO_IS_STRING:
        serializeString(buf, KV_STRVAL(v), KV_STRLEN(v));
        return;
    case KOVO_IS_RESOURCE:
        smart_str_appendl(buf, "i:0;", 4);
        return;
    case KOVO_IS_ARRAY: {
        kovo_hash_table *ht = KV_ARR(v);
        if (KOVO_HASH_IS_PROTECTED(ht) || state->depth > 256) {
            smart_str_appendl(buf, "N;", 2);
            return;
        }
        KOVO_HASH_PROTECT(ht);
        state->depth++;
        smart_str_appendl(buf, "a:", 2);
        serializeTable(buf, ht, state);
        state->depth--;
        KOVO_HASH_UNPROTECT(ht);
        return;
    }
    case KOVO_IS_OBJECT: {
        kovo_class_entry *ce = KV_OBJCE(v);
        if (ce->serialize == kovo_class_serialize_deny) {
            kovo_class_serialize_deny(v, nullptr, nullptr, nullptr);
            return;
        }
        kovo_hash_table *props = KV_OBJ(v)->properties;
        if (props && (KOVO_HASH_IS_PROTECTED(props) || state->depth > 256)) {
            smart_str_appendl(buf, "N;", 2);
            return;
        }
        smart_str_appendl(buf, "O:", 2);
        smart_str_append_unsigned(buf, ce->name->len);
        smart_str_appendl(buf, ":\"", 2);
        smart_str_append(buf, ce->name);
        smart_str_appendl(buf, "\":", 2);
        if (props) {
            KOVO_HASH_PROTECT(props);
            state->depth++;
            serializeTable(buf, props, state);
            state->depth--;
            KOVO_HASH_UNPROTECT(props);
        } else {
            smart_str_appendl(buf, "0:{}", 4);
        }
        return;
    }
    default:
        smart_str_appendl(buf, "N;", 2);
        return;
    }
}

// One state is kept for the next call, as the engine keeps its serializer's
// state between calls; a nested call (a __sleep that serializes) gets its own.
static php_serialize_data *s_spareSerializeState = nullptr;

php_serialize_data_t php_var_serialize_init(void)
{
    php_serialize_data *d = s_spareSerializeState;
    if (d) {
        s_spareSerializeState = nullptr;
    } else {
        d = new php_serialize_data;
    }
    d->depth = 0;
    return d;
}

void php_var_serialize_destroy(php_serialize_data_t d)
{
    if (!d) {
        return;
    }
    if (s_spareSerializeState) {
        delete d;
    } else {
        s_spareSerializeState = d;
    }
}

void php_var_serialize(smart_str *buf, kval *struc, php_serialize_data_t *data)
{
    php_serialize_data local{0};
    serializeValue(buf, struc, data && *data ? *data : &local);
}

/* url decoding */

int kovo_hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

static size_t urlDecode(char *str, size_t len, bool plus)
{
    char *dest = str;
    const char *data = str;
    while (len--) {
        if (plus && *data == '+') {
            *dest = ' ';
        } else if (*data == '%' && len >= 2 && kovo_hex_digit(uint8_t(data[1])) >= 0 && kovo_hex_digit(uint8_t(data[2])) >= 0) {
            *dest = char(kovo_hex_digit(uint8_t(data[1])) * 16 + kovo_hex_digit(uint8_t(data[2])));
            data += 2;
            len -= 2;
        } else {
            *dest = *data;
        }
        data++;
        dest++;
    }
    *dest = '\0';
    return size_t(dest - str);
}

size_t php_url_decode(char *str, size_t len)
{
    return urlDecode(str, len, true);
}

size_t php_raw_url_decode(char *str, size_t len)
{
    return urlDecode(str, len, false);
}

char *expand_filepath(const char *filepath, char *real_path)
{
    if (!filepath || !*filepath) {
        return nullptr;
    }
    std::string path;
    if (filepath[0] == '/') {
        path = filepath;
    } else {
        char cwd[KOVO_MAXPATHLEN];
        if (!getcwd(cwd, sizeof cwd)) {
            return nullptr;
        }
        path = std::string(cwd) + "/" + filepath;
    }
    // Collapse ".", ".." and repeated slashes without touching the file system.
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) {
            j = path.size();
        }
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& p : parts) {
        out += "/" + p;
    }
    if (out.empty()) {
        out = "/";
    }
    if (out.size() >= KOVO_MAXPATHLEN) {
        return nullptr;
    }
    if (!real_path) {
        real_path = static_cast<char *>(emalloc(KOVO_MAXPATHLEN));
    }
    memcpy(real_path, out.c_str(), out.size() + 1);
    return real_path;
}

int ap_php_vsnprintf(char *buf, size_t len, const char *format, va_list ap)
{
    std::string text = kovo_format_v(format, ap);
    size_t n = text.size() < len ? text.size() : (len ? len - 1 : 0);
    if (len) {
        memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return int(n);
}

int ap_php_snprintf(char *buf, size_t len, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = ap_php_vsnprintf(buf, len, format, ap);
    va_end(ap);
    return n;
}

int php_sprintf(char *s, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text = kovo_format_v(format, ap);
    va_end(ap);
    memcpy(s, text.c_str(), text.size() + 1);
    return int(text.size());
}

size_t kovo_vspprintf(char **pbuf, size_t max_len, const char *format, va_list ap)
{
    std::string text = kovo_format_v(format, ap);
    size_t len = text.size();
    if (max_len && len > max_len) {
        len = max_len;
    }
    char *buf = static_cast<char *>(emalloc(len + 1));
    memcpy(buf, text.data(), len);
    buf[len] = '\0';
    *pbuf = buf;
    return len;
}

size_t kovo_spprintf(char **pbuf, size_t max_len, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    size_t n = kovo_vspprintf(pbuf, max_len, format, ap);
    va_end(ap);
    return n;
}

kovo_string *kovo_strpprintf(size_t max_len, const char *format, ...)
{
    char *buf;
    va_list ap;
    va_start(ap, format);
    size_t n = kovo_vspprintf(&buf, max_len, format, ap);
    va_end(ap);
    kovo_string *s = kovo_string_init(buf, n, 0);
    efree(buf);
    return s;
}

/* JSON forms of values (records and the json_encode stand-in). */

QJsonValue kovo_kval_to_json(const kval *value, int depth)
{
    const kval *v = kovo_val_deref(const_cast<kval *>(value));
    switch (KV_TYPE(v)) {
    case KOVO_IS_FALSE:
        return false;
    case KOVO_IS_TRUE:
        return true;
    case KOVO_IS_LONG:
        return qint64(KV_LVAL(v));
    case KOVO_IS_DOUBLE:
        return KV_DVAL(v);
    case KOVO_IS_STRING:
        return QString::fromUtf8(KV_STRVAL(v), int(KV_STRLEN(v)));
    case KOVO_IS_ARRAY: {
        if (depth > 64) {
            return QJsonValue();
        }
        kovo_hash_table *ht = KV_ARR(v);
        bool list = true;
        kovo_ulong expect = 0;
        kovo_ulong h;
        kovo_string *key;
        kval *val;
        KOVO_HASH_FOREACH_KEY_VAL(ht, h, key, val) {
            (void)val;
            if (key || h != expect++) {
                list = false;
            }
        } KOVO_HASH_FOREACH_END();
        if (list) {
            QJsonArray a;
            KOVO_HASH_FOREACH_VAL(ht, val) {
                a.append(kovo_kval_to_json(val, depth + 1));
            } KOVO_HASH_FOREACH_END();
            return a;
        }
        QJsonObject o;
        KOVO_HASH_FOREACH_KEY_VAL(ht, h, key, val) {
            QString k = key ? QString::fromUtf8(key->val, int(key->len)) : QString::number(qint64(h));
            o.insert(k, kovo_kval_to_json(val, depth + 1));
        } KOVO_HASH_FOREACH_END();
        return o;
    }
    case KOVO_IS_OBJECT: {
        QJsonObject o;
        o.insert("$object", QString::fromUtf8(KV_OBJCE(v)->name->val));
        return o;
    }
    case KOVO_IS_RESOURCE: {
        QJsonObject o;
        const char *type = kovo_rsrc_list_get_rsrc_type(KV_RES(v));
        o.insert("$resource", type ? QString::fromUtf8(type) : QStringLiteral("Unknown"));
        return o;
    }
    default:
        return QJsonValue();
    }
}

QJsonValue kovo_kval_key_order(const kval *value, int depth)
{
    const kval *v = kovo_val_deref(const_cast<kval *>(value));
    if (!KV_IS_ARRAY(v) || depth > 64) {
        return QJsonValue();
    }
    QJsonArray keys;
    kovo_ulong h;
    kovo_string *key;
    kval *val;
    KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(v), h, key, val) {
        QString k = key ? QString::fromUtf8(key->val, int(key->len)) : QString::number(qint64(h));
        if (KV_IS_ARRAY(kovo_val_deref(val))) {
            keys.append(QJsonObject{{k, kovo_kval_key_order(val, depth + 1)}});
        } else {
            keys.append(k);
        }
    } KOVO_HASH_FOREACH_END();
    return keys;
}

void kovo_json_to_kval(const QJsonValue& json, kval *out, bool persistent)
{
    switch (json.type()) {
    case QJsonValue::Bool:
        KVAL_BOOL(out, json.toBool());
        return;
    case QJsonValue::Double: {
        double d = json.toDouble();
        // The range first: converting a double beyond 64 bits is undefined.
        if (fabs(d) < 9.0e15 && d == double(qint64(d))) {
            KVAL_LONG(out, kovo_long(d));
        } else {
            KVAL_DOUBLE(out, d);
        }
        return;
    }
    case QJsonValue::String: {
        QByteArray s = json.toString().toUtf8();
        if (persistent) {
            KVAL_STR(out, kovo_string_init_interned(s.constData(), size_t(s.size()), 1));
        } else {
            kovo_val_stringl(out, s.constData(), size_t(s.size()));
        }
        return;
    }
    case QJsonValue::Array:
    case QJsonValue::Object: {
        if (json.isObject() && json.toObject().size() == 1 && json.toObject().contains("$float")) {
            // A double even when its value is whole (100.0).
            KVAL_DOUBLE(out, json.toObject().value("$float").toDouble());
            return;
        }
        kovo_hash_table *ht;
        if (persistent) {
            ht = static_cast<kovo_hash_table *>(pemalloc(sizeof(kovo_hash_table), 1));
            kovo_hash_init(ht, 8, kovo_val_release, 1);
        } else {
            ht = kovo_new_array(8);
        }
        if (json.isArray()) {
            for (const QJsonValue& e : json.toArray()) {
                kval v;
                kovo_json_to_kval(e, &v, persistent);
                kovo_hash_next_index_insert(ht, &v);
            }
        } else {
            QJsonObject o = json.toObject();
            for (auto it = o.begin(); it != o.end(); ++it) {
                kval v;
                kovo_json_to_kval(it.value(), &v, persistent);
                QByteArray k = it.key().toUtf8();
                kovo_symtable_str_update(ht, k.constData(), size_t(k.size()), &v);
            }
        }
        KVAL_ARR(out, ht);
        return;
    }
    default:
        KVAL_NULL(out);
        return;
    }
}
