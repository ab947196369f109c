// ini entries with their handlers and stages, and the configuration hash of
// the parsed ini files.

#include "kovo_internal.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <QtCore/QDir>
#include <QtCore/QFile>

kovo_hash_table *ini_directives = nullptr;
char *php_ini_opened_path = nullptr;

namespace {

kovo_hash_table g_configurationHash;
kovo_hash_table g_modified;
QStringList g_moduleList;
QStringList g_engineExtensionList;

void configurationDtor(kval *v)
{
    if (KV_IS_STRING(v)) {
        kovo_string_release(KV_STR(v));
    }
}

kovo_string *persistentString(const char *s, size_t len)
{
    return kovo_string_init(s, len, 1);
}

void releaseValue(kovo_string *s)
{
    if (s) {
        kovo_string_release(s);
    }
}

void recordChange(kovo_ini_entry *entry, kovo_string *value, int stage, bool ok)
{
    QJsonObject e{{"ev", "ini"},
                  {"name", QString::fromUtf8(entry->name->val)},
                  {"stage", stage},
                  {"ok", ok}};
    e.insert("value", value ? QJsonValue(QString::fromUtf8(value->val, int(value->len))) : QJsonValue());
    KovoRecord::add(e);
}

void iniParserToHash(kval *arg1, kval *arg2, kval *arg3, int callback_type, void *)
{
    // A name without a value sets nothing.
    if (!arg1 || !KV_IS_STRING(arg1) || !arg2) {
        return;
    }
    QByteArray name(KV_STRVAL(arg1), int(KV_STRLEN(arg1)));
    QByteArray value = arg2 && KV_IS_STRING(arg2) ? QByteArray(KV_STRVAL(arg2), int(KV_STRLEN(arg2))) : QByteArray();
    if (callback_type == KOVO_INI_PARSER_ENTRY || callback_type == KOVO_INI_PARSER_POP_ENTRY) {
        // Extensions are lists: each line loads one more library.
        if (name == "extension") {
            g_moduleList.append(QString::fromUtf8(value));
            return;
        }
        if (name == "kovo_extension") {
            g_engineExtensionList.append(QString::fromUtf8(value));
            return;
        }
        if (callback_type == KOVO_INI_PARSER_POP_ENTRY) {
            (void)arg3; // arrays of directives are not kept in the configuration hash
            return;
        }
        kval v;
        KVAL_STR(&v, persistentString(value.constData(), size_t(value.size())));
        kovo_hash_str_update(&g_configurationHash, name.constData(), size_t(name.size()), &v);
    }
}

} // namespace

void kovo_ini_startup()
{
    kovo_hash_init(&g_configurationHash, 64, configurationDtor, 1);
    ini_directives = static_cast<kovo_hash_table *>(pemalloc(sizeof(kovo_hash_table), 1));
    kovo_hash_init(ini_directives, 128, nullptr, 1);
    EG(ini_directives) = ini_directives;
    kovo_hash_init(&g_modified, 16, nullptr, 1);
    EG(modified_ini_directives) = &g_modified;
}

void kovo_ini_shutdown()
{
    if (ini_directives) {
        void *p;
        KOVO_HASH_FOREACH_PTR(ini_directives, p) {
            kovo_ini_entry *e = static_cast<kovo_ini_entry *>(p);
            releaseValue(e->value);
            if (e->modified && e->orig_value != e->value) {
                releaseValue(e->orig_value);
            }
            pefree(e, 1);
        } KOVO_HASH_FOREACH_END();
        kovo_hash_destroy(ini_directives);
        pefree(ini_directives, 1);
        ini_directives = nullptr;
        EG(ini_directives) = nullptr;
    }
    kovo_hash_destroy(&g_configurationHash);
    kovo_hash_destroy(&g_modified);
    EG(modified_ini_directives) = nullptr;
    free(php_ini_opened_path);
    php_ini_opened_path = nullptr;
}

bool kovo_ini_load_file(const QString& path, QString *error)
{
    QByteArray local = QFile::encodeName(path);
    FILE *fp = fopen(local.constData(), "r");
    if (!fp) {
        if (error) {
            *error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        }
        return false;
    }
    kovo_file_handle fh;
    kovo_stream_init_fp(&fh, fp, local.constData());
    int r = kovo_parse_ini_file(&fh, 1, KOVO_INI_SCANNER_NORMAL, iniParserToHash, nullptr);
    kovo_file_handle_dtor(&fh);
    if (r != KOVO_SUCCESS) {
        if (error) {
            *error = QStringLiteral("cannot parse %1").arg(path);
        }
        return false;
    }
    return true;
}

bool kovo_ini_load_configuration(const QString& phpIni, const QStringList& defines, QString *error)
{
    if (!phpIni.isEmpty()) {
        if (!kovo_ini_load_file(phpIni, error)) {
            return false;
        }
        php_ini_opened_path = strdup(QFile::encodeName(QFileInfo(phpIni).absoluteFilePath()).constData());
    }
    // Further ini files of the scan directory, in name order.
    QByteArray scanDir = qgetenv("PHP_INI_SCAN_DIR");
    if (!scanDir.isEmpty()) {
        QDir dir(QFile::decodeName(scanDir));
        const QStringList files = dir.entryList(QStringList() << QStringLiteral("*.ini"), QDir::Files, QDir::Name);
        for (const QString& f : files) {
            kovo_ini_load_file(dir.filePath(f), nullptr);
        }
    }
    for (const QString& d : defines) {
        QByteArray line = d.toUtf8();
        if (!line.contains('=')) {
            line += "=1";
        }
        kovo_parse_ini_string(line.constData(), 1, KOVO_INI_SCANNER_NORMAL, iniParserToHash, nullptr);
    }
    return true;
}

QStringList kovo_ini_module_list()
{
    return g_moduleList;
}

QStringList kovo_ini_engine_extension_list()
{
    return g_engineExtensionList;
}

kovo_hash_table *php_ini_get_configuration_hash(void)
{
    return &g_configurationHash;
}

kval *kovo_get_configuration_directive(kovo_string *name)
{
    return kovo_hash_find(&g_configurationHash, name);
}

int cfg_get_string(const char *varname, char **result)
{
    kval *v = kovo_hash_str_find(&g_configurationHash, varname, strlen(varname));
    if (!v || !KV_IS_STRING(v)) {
        *result = nullptr;
        return KOVO_FAILURE;
    }
    *result = KV_STRVAL(v);
    return KOVO_SUCCESS;
}

int cfg_get_long(const char *varname, kovo_long *result)
{
    kval *v = kovo_hash_str_find(&g_configurationHash, varname, strlen(varname));
    if (!v) {
        *result = 0;
        return KOVO_FAILURE;
    }
    *result = kovo_val_get_long(v);
    return KOVO_SUCCESS;
}

int kovo_register_ini_entries(const kovo_ini_entry_def *def, int module_number)
{
    for (const kovo_ini_entry_def *d = def; d && d->name; d++) {
        kovo_ini_entry *e = static_cast<kovo_ini_entry *>(pemalloc(sizeof(kovo_ini_entry), 1));
        memset(e, 0, sizeof(*e));
        e->name = kovo_string_init_interned(d->name, d->name_length, 1);
        e->on_modify = d->on_modify;
        e->mh_arg1 = d->mh_arg1;
        e->mh_arg2 = d->mh_arg2;
        e->mh_arg3 = d->mh_arg3;
        e->displayer = d->displayer;
        e->modifiable = d->modifiable;
        e->module_number = module_number;
        if (!kovo_hash_add_ptr(ini_directives, e->name, e)) {
            kovo_error(E_CORE_WARNING, "ini entry %s is already registered", d->name);
            pefree(e, 1);
            kovo_unregister_ini_entries(module_number);
            return KOVO_FAILURE;
        }
        kval *configured = kovo_hash_find(&g_configurationHash, e->name);
        bool done = false;
        if (configured && KV_IS_STRING(configured)) {
            kovo_string *value = persistentString(KV_STRVAL(configured), KV_STRLEN(configured));
            if (!e->on_modify
                || e->on_modify(e, value, e->mh_arg1, e->mh_arg2, e->mh_arg3, PHP_INI_STAGE_STARTUP) == KOVO_SUCCESS) {
                e->value = value;
                done = true;
            } else {
                releaseValue(value);
            }
        }
        if (!done) {
            e->value = d->value ? persistentString(d->value, d->value_length) : nullptr;
            if (e->on_modify) {
                e->on_modify(e, e->value, e->mh_arg1, e->mh_arg2, e->mh_arg3, PHP_INI_STAGE_STARTUP);
            }
        }
    }
    return KOVO_SUCCESS;
}

void kovo_unregister_ini_entries(int module_number)
{
    if (!ini_directives) {
        return;
    }
    for (uint32_t i = 0; i < ini_directives->used; i++) {
        kovo_bucket *b = ini_directives->buckets + i;
        if (KV_IS_UNDEF(&b->val)) {
            continue;
        }
        kovo_ini_entry *e = static_cast<kovo_ini_entry *>(b->val.value.ptr);
        if (e->module_number != module_number) {
            continue;
        }
        kovo_hash_del(&g_modified, e->name);
        kovo_hash_del(ini_directives, e->name);
        if (e->modified && e->orig_value != e->value) {
            releaseValue(e->orig_value);
        }
        releaseValue(e->value);
        pefree(e, 1);
    }
}

kovo_ini_entry *kovo_ini_find_entry(const char *name, size_t name_length)
{
    if (!ini_directives) {
        return nullptr;
    }
    return static_cast<kovo_ini_entry *>(kovo_hash_str_find_ptr(ini_directives, name, name_length));
}

int kovo_alter_ini_entry_ex(kovo_string *name, kovo_string *new_value, int modify_type, int stage, int force_change)
{
    kovo_ini_entry *e = ini_directives ? static_cast<kovo_ini_entry *>(kovo_hash_find_ptr(ini_directives, name)) : nullptr;
    if (!e) {
        return KOVO_FAILURE;
    }
    if (!force_change && !(e->modifiable & modify_type)) {
        recordChange(e, new_value, stage, false);
        return KOVO_FAILURE;
    }
    kovo_string *duplicate = persistentString(new_value ? new_value->val : "", new_value ? new_value->len : 0);
    if (e->on_modify && e->on_modify(e, duplicate, e->mh_arg1, e->mh_arg2, e->mh_arg3, stage) != KOVO_SUCCESS) {
        releaseValue(duplicate);
        recordChange(e, new_value, stage, false);
        return KOVO_FAILURE;
    }
    if (!e->modified) {
        e->orig_value = e->value;
        e->orig_modifiable = e->modifiable;
        e->modified = 1;
        kovo_hash_add_ptr(&g_modified, e->name, e);
    } else if (e->value != e->orig_value) {
        releaseValue(e->value);
    }
    e->value = duplicate;
    recordChange(e, new_value, stage, true);
    return KOVO_SUCCESS;
}

int kovo_alter_ini_entry(kovo_string *name, kovo_string *new_value, int modify_type, int stage)
{
    return kovo_alter_ini_entry_ex(name, new_value, modify_type, stage, 0);
}

int kovo_alter_ini_entry_chars(kovo_string *name, const char *value, size_t value_length, int modify_type, int stage)
{
    kovo_string *v = kovo_string_init(value, value_length, 0);
    int r = kovo_alter_ini_entry_ex(name, v, modify_type, stage, 0);
    kovo_string_release(v);
    return r;
}

static void restoreEntry(kovo_ini_entry *e, int stage)
{
    if (!e->modified) {
        return;
    }
    if (e->on_modify) {
        e->on_modify(e, e->orig_value, e->mh_arg1, e->mh_arg2, e->mh_arg3, stage);
    }
    if (e->value != e->orig_value) {
        releaseValue(e->value);
    }
    e->value = e->orig_value;
    e->modifiable = e->orig_modifiable;
    e->modified = 0;
    e->orig_value = nullptr;
}

int kovo_restore_ini_entry(kovo_string *name, int stage)
{
    kovo_ini_entry *e = ini_directives ? static_cast<kovo_ini_entry *>(kovo_hash_find_ptr(ini_directives, name)) : nullptr;
    if (!e) {
        return KOVO_FAILURE;
    }
    restoreEntry(e, stage);
    kovo_hash_del(&g_modified, e->name);
    return KOVO_SUCCESS;
}

void kovo_ini_deactivate(void)
{
    void *p;
    KOVO_HASH_FOREACH_PTR(&g_modified, p) {
        restoreEntry(static_cast<kovo_ini_entry *>(p), PHP_INI_STAGE_DEACTIVATE);
    } KOVO_HASH_FOREACH_END();
    kovo_hash_clean(&g_modified);
}

static kovo_string *currentValue(const char *name, size_t name_length, int orig, bool *exists)
{
    kovo_ini_entry *e = kovo_ini_find_entry(name, name_length);
    *exists = e != nullptr;
    if (!e) {
        return nullptr;
    }
    return (orig && e->modified) ? e->orig_value : e->value;
}

kovo_long kovo_ini_long(const char *name, size_t name_length, int orig)
{
    bool exists;
    kovo_string *v = currentValue(name, name_length, orig, &exists);
    return v ? kovo_long(strtoll(v->val, nullptr, 0)) : 0;
}

double kovo_ini_double(const char *name, size_t name_length, int orig)
{
    bool exists;
    kovo_string *v = currentValue(name, name_length, orig, &exists);
    return v ? strtod(v->val, nullptr) : 0.0;
}

char *kovo_ini_string_ex(const char *name, size_t name_length, int orig, kovo_bool *exists)
{
    bool found;
    kovo_string *v = currentValue(name, name_length, orig, &found);
    if (exists) {
        *exists = found ? 1 : 0;
    }
    return v ? v->val : nullptr;
}

char *kovo_ini_string(const char *name, size_t name_length, int orig)
{
    kovo_bool exists;
    char *v = kovo_ini_string_ex(name, name_length, orig, &exists);
    if (!exists) {
        return nullptr;
    }
    return v ? v : const_cast<char *>("");
}

kovo_long kovo_atol(const char *str, size_t str_len)
{
    if (!str_len) {
        str_len = strlen(str);
    }
    kovo_long r = kovo_long(strtoll(str, nullptr, 0));
    if (str_len) {
        switch (str[str_len - 1]) {
        case 'g':
        case 'G':
            r *= 1024;
            /* fall through */
        case 'm':
        case 'M':
            r *= 1024;
            /* fall through */
        case 'k':
        case 'K':
            r *= 1024;
            break;
        default:
            break;
        }
    }
    return r;
}

kovo_bool kovo_ini_parse_bool(kovo_string *str)
{
    if (!str) {
        return 0;
    }
    if (kovo_string_equals_literal_ci(str, "true") || kovo_string_equals_literal_ci(str, "yes")
        || kovo_string_equals_literal_ci(str, "on")) {
        return 1;
    }
    return atoi(str->val) != 0;
}

KOVO_INI_MH(OnUpdateBool)
{
    (void)entry, (void)mh_arg3, (void)stage;
    *kovo_ini_field<kovo_bool>(mh_arg1, mh_arg2) = kovo_ini_parse_bool(new_value);
    return KOVO_SUCCESS;
}

KOVO_INI_MH(OnUpdateLong)
{
    (void)entry, (void)mh_arg3, (void)stage;
    *kovo_ini_field<kovo_long>(mh_arg1, mh_arg2) = new_value ? kovo_atol(new_value->val, new_value->len) : 0;
    return KOVO_SUCCESS;
}

KOVO_INI_MH(OnUpdateLongGEZero)
{
    (void)entry, (void)mh_arg3, (void)stage;
    kovo_long v = new_value ? kovo_atol(new_value->val, new_value->len) : 0;
    if (v < 0) {
        return KOVO_FAILURE;
    }
    *kovo_ini_field<kovo_long>(mh_arg1, mh_arg2) = v;
    return KOVO_SUCCESS;
}

KOVO_INI_MH(OnUpdateReal)
{
    (void)entry, (void)mh_arg3, (void)stage;
    *kovo_ini_field<double>(mh_arg1, mh_arg2) = new_value ? strtod(new_value->val, nullptr) : 0.0;
    return KOVO_SUCCESS;
}

KOVO_INI_MH(OnUpdateString)
{
    (void)entry, (void)mh_arg3, (void)stage;
    *kovo_ini_field<char *>(mh_arg1, mh_arg2) = new_value ? new_value->val : nullptr;
    return KOVO_SUCCESS;
}

KOVO_INI_MH(OnUpdateStringUnempty)
{
    (void)entry, (void)mh_arg3, (void)stage;
    if (new_value && !new_value->val[0]) {
        return KOVO_FAILURE;
    }
    *kovo_ini_field<char *>(mh_arg1, mh_arg2) = new_value ? new_value->val : nullptr;
    return KOVO_SUCCESS;
}

void kovo_ini_displayer(kovo_ini_entry *ini_entry, int type)
{
    kovo_string *v = (type == PHP_INI_DISPLAY_ORIG && ini_entry->modified) ? ini_entry->orig_value : ini_entry->value;
    kovo_info_append(v && v->len ? v->val : "no value");
}

void display_ini_entries(const char *, int module_number)
{
    if (!ini_directives) {
        return;
    }
    bool header = false;
    void *p;
    KOVO_HASH_FOREACH_PTR(ini_directives, p) {
        kovo_ini_entry *e = static_cast<kovo_ini_entry *>(p);
        if (e->module_number != module_number) {
            continue;
        }
        if (!header) {
            php_info_print_table_start();
            php_info_print_table_header(3, "Directive", "Local Value", "Master Value");
            header = true;
        }
        kovo_info_append(e->name->val);
        kovo_info_append(" => ");
        (e->displayer ? e->displayer : kovo_ini_displayer)(e, PHP_INI_DISPLAY_ACTIVE);
        kovo_info_append(" => ");
        (e->displayer ? e->displayer : kovo_ini_displayer)(e, PHP_INI_DISPLAY_ORIG);
        kovo_info_append("\n");
    } KOVO_HASH_FOREACH_END();
}

void kovo_stream_init_fp(kovo_file_handle *handle, FILE *fp, const char *filename)
{
    memset(handle, 0, sizeof(*handle));
    handle->type = KOVO_HANDLE_FP;
    handle->handle.fp = fp;
    handle->filename = filename;
}

void kovo_stream_init_filename(kovo_file_handle *handle, const char *filename)
{
    memset(handle, 0, sizeof(*handle));
    handle->type = KOVO_HANDLE_FILENAME;
    handle->filename = filename;
}

void kovo_file_handle_dtor(kovo_file_handle *fh)
{
    if (fh->type == KOVO_HANDLE_FP && fh->handle.fp) {
        fclose(fh->handle.fp);
        fh->handle.fp = nullptr;
    }
    if (fh->opened_path) {
        kovo_string_release(fh->opened_path);
        fh->opened_path = nullptr;
    }
    if (fh->free_filename && fh->filename) {
        efree(const_cast<char *>(fh->filename));
        fh->filename = nullptr;
    }
}
