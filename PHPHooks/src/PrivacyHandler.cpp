#include "PrivacyHandler.h"

#include "kovo_engine.h"

PrivacyHandler* PrivacyHandler::s_instance = nullptr;

namespace {
// Deeper arrays are copied masked as a whole: the engine's own nesting limit
// is far above anything a request carries.
const int MaxDepth = 64;
} // namespace

PrivacyHandler* PrivacyHandler::instance()
{
    if (!s_instance)
        s_instance = new PrivacyHandler;
    return s_instance;
}

void PrivacyHandler::release()
{
    delete s_instance;
    s_instance = nullptr;
}

void PrivacyHandler::init(const QString& dir, bool enabled, KDebug::StreamId log)
{
    _enabled = enabled;
    _log = log;
    if (enabled)
        _masking.init(dir, log);
}

bool PrivacyHandler::isSensitiveKey(const QString& key) const
{
    // The masking class answers for names through its query-string form.
    const QString pair = key + QStringLiteral("=x");
    return _masking.maskQueryString(pair, _log) != pair;
}

void PrivacyHandler::maskInto(kovo_hash_table* source, kval* target, int depth) const
{
    kovo_ulong index;
    kovo_string* key;
    kval* value;
    KOVO_HASH_FOREACH_KEY_VAL(source, index, key, value) {
        kval* v = kovo_val_deref(value);
        kval copy;
        const QString name = key ? QString::fromUtf8(key->val, int(key->len)) : QString::number(index);
        if (isSensitiveKey(name)) {
            KVAL_STRING(&copy, KPrivacyMasking::MASKED_PARAMETER_VALUE);
        } else if (KV_IS_STRING(v)) {
            QString text = QString::fromUtf8(KV_STRVAL(v), int(KV_STR(v)->len));
            _masking.applyMaskingRegex(text, _log);
            const QByteArray bytes = text.toUtf8();
            KVAL_STRINGL(&copy, bytes.constData(), size_t(bytes.size()));
        } else if (KV_IS_ARRAY(v)) {
            kovo_array_init(&copy);
            if (depth < MaxDepth)
                maskInto(KV_ARR(v), &copy, depth + 1);
            else
                KVAL_STRING(&copy, KPrivacyMasking::MASKED_TEXT);
        } else {
            KVAL_COPY(&copy, v);
        }
        if (key)
            kovo_hash_update(KV_ARR(target), key, &copy);
        else
            kovo_hash_index_update(KV_ARR(target), index, &copy);
    }
    KOVO_HASH_FOREACH_END();
}

bool PrivacyHandler::maskArray(kval* source, kval* target) const
{
    if (!_enabled || !source || !KV_IS_ARRAY(source) || kovo_hash_num_elements(KV_ARR(source)) == 0)
        return false;
    maskInto(KV_ARR(source), target, 0);
    return kovo_hash_num_elements(KV_ARR(target)) > 0;
}
