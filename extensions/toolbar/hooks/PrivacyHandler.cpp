#include "PrivacyHandler.h"

#include "kovo_engine.h"

PrivacyHandler* PrivacyHandler::_instance = nullptr;

PrivacyHandler::PrivacyHandler() : _maskString("****")
{
}

PrivacyHandler* PrivacyHandler::instance()
{
    if (!_instance)
        _instance = new PrivacyHandler;
    return _instance;
}

void PrivacyHandler::release()
{
    delete _instance;
    _instance = nullptr;
}

void PrivacyHandler::init(const QString& dir, bool enabled, KDebug::StreamId log)
{
    _isEnabled = enabled;
    if (enabled)
        _privacyMaskings.init(dir, log);
}

bool PrivacyHandler::isBlackListFunction(const QByteArray& name) const
{
    return _isEnabled && _privacyMaskings.isBlacklistFunction(name, KDebug::STDERR);
}

bool PrivacyHandler::shouldMask(const QString& key) const
{
    return _isEnabled && _privacyMaskings.isBlacklistKey(key, KDebug::STDERR);
}

bool PrivacyHandler::shouldMaskValue(const QString& value, int& position, int& length) const
{
    return _isEnabled && _privacyMaskings.isBlacklistValue(value, position, length, KDebug::STDERR);
}

bool PrivacyHandler::shouldMaskBindVariablePlaceHolder(const kval* name) const
{
    if (!_isEnabled || !name || !KV_IS_STRING(name))
        return false;
    QString text = QString::fromUtf8(KV_STRVAL(name), int(KV_STRLEN(name)));
    static const QString placeholders = QStringLiteral("?:@$");
    if (!text.isEmpty() && placeholders.contains(text.at(0)))
        text.remove(0, 1);
    return shouldMask(text);
}

bool PrivacyHandler::maskArray(kval* source, kval* target) const
{
    if (!_isEnabled || !source || !KV_IS_ARRAY(source))
        return false;
    bool seen = false;
    kovo_ulong index;
    kovo_string* key;
    kval* value;
    KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(source), index, key, value) {
        seen = true;
        // A reference's secret is masked as the value it refers to.
        value = kovo_val_deref(value);
        const bool named = key && KSTR_LEN(key) > 0;
        kval copy;
        KVAL_UNDEF(&copy);
        int position = 0, length = 0;
        const QString text = KV_IS_STRING(value) ? QString::fromUtf8(KV_STRVAL(value), int(KV_STRLEN(value))) : QString();
        if (named && shouldMask(QString::fromUtf8(KSTR_VAL(key), int(KSTR_LEN(key))))) {
            KVAL_STRINGL(&copy, _maskString.constData(), size_t(_maskString.size()));
        } else if (KV_IS_STRING(value) && shouldMaskValue(text, position, length)) {
            KVAL_STRINGL(&copy, _maskString.constData(), size_t(_maskString.size()));
        } else if (named && KV_IS_STRING(value)) {
            const QString masked = _privacyMaskings.maskQueryString(text, KDebug::STDERR);
            if (masked != text && !masked.isEmpty()) {
                const QByteArray bytes = masked.toLocal8Bit();
                KVAL_STRINGL(&copy, bytes.constData(), size_t(bytes.size()));
            } else {
                kovo_val_copy(&copy, value);
            }
        } else if (KV_IS_ARRAY(value)) {
            kval nested;
            kovo_array_init(&nested);
            if (maskArray(value, &nested))
                copy = nested;
            else
                kovo_val_release(&nested);
        } else {
            kovo_val_copy(&copy, value);
        }
        if (KV_IS_UNDEF(&copy))
            continue; // an empty nested array stays out of the copy
        if (key)
            kovo_hash_update(KV_ARR(target), key, &copy);
        else
            kovo_hash_index_update(KV_ARR(target), index, &copy);
    }
    KOVO_HASH_FOREACH_END();
    return seen;
}
