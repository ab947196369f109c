#include "ReqbarValueHelpers.h"

#include "KAppsPluginManager.h"
#include "KReqbar.h"
#include "PrivacyHandler.h"
#include "kovo_engine.h"
#include "kovo_var.h"

bool reqbarSerializeKval(kval* value, QByteArray& out, bool mask)
{
    kval masked;
    bool useMasked = false;
    if (mask) {
        PrivacyHandler* privacy = PrivacyHandler::instance();
        // Most samples hold nothing to mask: they serialize as they are.
        if (privacy && privacy->isEnabled() && privacy->maskingChanges(value)) {
            kovo_array_init(&masked);
            useMasked = privacy->maskArray(value, &masked);
            if (!useMasked)
                kovo_val_release(&masked);
        }
    }
    smart_str buffer = {nullptr, 0};
    php_serialize_data_t data;
    PHP_VAR_SERIALIZE_INIT(data);
    php_var_serialize(&buffer, useMasked ? &masked : value, &data);
    PHP_VAR_SERIALIZE_DESTROY(data);
    if (useMasked)
        kovo_val_release(&masked);
    if (!buffer.s)
        return false;
    out = QByteArray(buffer.s->val, int(buffer.s->len));
    smart_str_free(&buffer);
    return true;
}

bool reqbarCallPhpFunction(const char* name, uint32_t count, kval* args, int expected, kval* result)
{
    kval function;
    KVAL_STRING(&function, name);
    const kovo_long errorReporting = EG(error_reporting);
    EG(error_reporting) = 0;
    KReqbar* reqbar = KReqbar::instance();
    // The request's own collection state comes back after the call: a
    // request the access decision left uncollected stays so.
    const bool wasCollecting = reqbar->isCollectionEnabled();
    reqbar->setCollectionEnabled(false, false);
    const bool pluginsDisabled = KAppsPluginManager::disabled;
    KAppsPluginManager::disabled = true;

    KVAL_NULL(result);
    call_user_function_ex(nullptr, nullptr, &function, result, count, args, 0, nullptr);

    KAppsPluginManager::disabled = pluginsDisabled;
    reqbar->setCollectionEnabled(wasCollecting, false);
    EG(error_reporting) = errorReporting;
    kovo_val_release(&function);

    if (expected < 0 || KV_TYPE(result) == expected)
        return true;
    kovo_val_release(result);
    KVAL_NULL(result);
    return false;
}

kval* reqbarDupKval(const kval* value)
{
    kval* copy = static_cast<kval*>(emalloc(sizeof(kval)));
    KVAL_COPY(copy, value);
    return copy;
}

QString KVAL_TO_QSTRING(const kval* value)
{
    if (!value || !KV_IS_STRING(value))
        return QString();
    return QString::fromUtf8(KV_STRVAL(value), int(KV_STR(value)->len));
}

QString KVAL_TO_QSTRING(kval value)
{
    return KVAL_TO_QSTRING(&value);
}

QString reqbar_get_executed_location()
{
    const char* file = kovo_get_executed_filename();
    return QStringLiteral("%1:%2").arg(QString::fromUtf8(file ? file : ""),
                                       QString::number(kovo_get_executed_lineno()));
}

qint64 AFFECTED_ROWS_FROM_STMT(kval* value)
{
    if (!value || !KV_IS_OBJECT(value))
        return -1;
    kval rv;
    KVAL_NULL(&rv);
    const char* const property = "affected_rows";
    kval* rows = kovo_read_property(KV_OBJCE(value), value, property, strlen(property), 1, &rv);
    if (!rows || !KV_IS_LONG(rows))
        return -1;
    const qint64 count = KV_LVAL(rows);
    return count < 0 ? 0 : count;
}
