/*
 * Decides what is secret and builds masked copies of arrays, remembering earlier answers so that
 * repeated keys and values skip the list matching. The copying method and the method that predicts
 * whether a copy would differ walk an array with the same two cached look-ups, so a change to the
 * rules of one must be made in the other. Loading new lists empties both caches. The const
 * look-ups write the shared caches and the shared look-up buffer, so calls must come from one
 * thread at a time.
 */
#include "PrivacyHandler.h"

#include "kovo_engine.h"

PrivacyHandler* PrivacyHandler::_instance = nullptr;

namespace {

// Bounds of the kept answers: a flood of distinct keys or values costs
// their matching again, never the process's memory.
const int MaxKeptAnswers = 2048;
const int MaxKeptValueSize = 512;

} // namespace

PrivacyHandler::PrivacyHandler() : _maskString("****")
{
}

PrivacyHandler* PrivacyHandler::instance()
{
    // Built on first use, with masking off until init() enables it. After release() the next call
    // builds a new object, which needs init() again.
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
    if (enabled) {
        _privacyMaskings.init(dir, log);
        // The kept answers were worked out from the previous lists. None are stored while masking
        // is off, because both array walks return before they reach the caches.
        forgetAnswers();
    }
}

void PrivacyHandler::forgetAnswers()
{
    _keyAnswers.clear();
    _valueAnswers.clear();
}

const QByteArray& PrivacyHandler::lookupBytes(const char* data, int size) const
{
    // The buffer borrows the caller's bytes and holds good until the next look-up. A cleared array
    // compares equal to the empty key stored for a zero-length name.
    if (size == 0)
        _lookup.clear();
    else
        _lookup.setRawData(data, uint(size));
    return _lookup;
}

bool PrivacyHandler::keyIsSecret(const char* key, int size) const
{
    const auto kept = _keyAnswers.constFind(lookupBytes(key, size));
    if (kept != _keyAnswers.constEnd())
        return kept.value();
    const bool secret = shouldMask(QString::fromUtf8(key, size));
    // A full table is emptied as a whole: the 2049th distinct key leaves one entry.
    if (_keyAnswers.size() >= MaxKeptAnswers)
        _keyAnswers.clear();
    // This must be a real copy: the look-up buffer points into engine memory that may be gone by
    // the next request.
    _keyAnswers.insert(QByteArray(key, size), secret);
    return secret;
}

// The result refers either to a table entry or to `scratch`, so it must be used before the next
// call, which may clear the table or overwrite `scratch`.
const PrivacyHandler::ValueAnswer& PrivacyHandler::valueAnswer(const char* value, int size, ValueAnswer& scratch) const
{
    const bool keep = size <= MaxKeptValueSize;
    if (keep) {
        const auto kept = _valueAnswers.constFind(lookupBytes(value, size));
        if (kept != _valueAnswers.constEnd())
            return kept.value();
    }
    const QString text = QString::fromUtf8(value, size);
    int position = 0, length = 0;
    scratch.secret = shouldMaskValue(text, position, length);
    scratch.queryMasked = false;
    scratch.masked.clear();
    // Query-string masking is tried just for values that are not secret as a whole. An empty
    // result counts as unchanged.
    if (!scratch.secret) {
        const QString masked = _privacyMaskings.maskQueryString(text, KDebug::STDERR);
        if (masked != text && !masked.isEmpty()) {
            scratch.queryMasked = true;
            scratch.masked = masked.toLocal8Bit();
        }
    }
    if (!keep)
        return scratch;
    if (_valueAnswers.size() >= MaxKeptAnswers)
        _valueAnswers.clear();
    // Returns the table's own copy, which stays intact when `scratch` is reused.
    return *_valueAnswers.insert(QByteArray(value, size), scratch);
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
    // at(0) needs a non-empty text, hence the order of the tests. ":password" is asked as
    // "password", while "::password" keeps its second colon.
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
    ValueAnswer scratch;
    KOVO_HASH_FOREACH_KEY_VAL(KV_ARR(source), index, key, value) {
        // Set before the element is examined: for ["a" => []] the result is true although the
        // target stays empty, so a parent keeps this array and drops just the inner one.
        seen = true;
        // A reference's secret is masked as the value it refers to.
        value = kovo_val_deref(value);
        const bool named = key && KSTR_LEN(key) > 0;
        kval copy;
        KVAL_UNDEF(&copy);
        // The key is judged before the value's type, so a whole array under a secret key is
        // replaced by the mask text.
        const bool secretKey = named && keyIsSecret(KSTR_VAL(key), int(KSTR_LEN(key)));
        const ValueAnswer* answer = !secretKey && KV_IS_STRING(value)
                                        ? &valueAnswer(KV_STRVAL(value), int(KV_STRLEN(value)), scratch)
                                        : nullptr;
        if (secretKey) {
            KVAL_STRINGL(&copy, _maskString.constData(), size_t(_maskString.size()));
        } else if (answer && answer->secret) {
            KVAL_STRINGL(&copy, _maskString.constData(), size_t(_maskString.size()));
        } else if (named && answer) {
            if (answer->queryMasked)
                KVAL_STRINGL(&copy, answer->masked.constData(), size_t(answer->masked.size()));
            else
                kovo_val_copy(&copy, value);
        } else if (KV_IS_ARRAY(value)) {
            kval nested;
            kovo_array_init(&nested);
            // On success `copy` takes over the nested array, so it must not be released here as
            // well; the failure branch still owns it.
            if (maskArray(value, &nested))
                copy = nested;
            else
                kovo_val_release(&nested);
        } else {
            // Non-secret strings under an integer or empty key also land here, copied without
            // query-string masking.
            kovo_val_copy(&copy, value);
        }
        if (KV_IS_UNDEF(&copy))
            continue; // an empty nested array stays out of the copy
        // Tests the pointer, not `named`, so an element with the empty string as key keeps that
        // key instead of moving to a numeric index.
        if (key)
            kovo_hash_update(KV_ARR(target), key, &copy);
        else
            kovo_hash_index_update(KV_ARR(target), index, &copy);
    }
    KOVO_HASH_FOREACH_END();
    return seen;
}

bool PrivacyHandler::maskingChanges(kval* source) const
{
    if (!_isEnabled || !source || !KV_IS_ARRAY(source))
        return false;
    bool changes = false;
    kovo_string* key;
    kval* value;
    ValueAnswer scratch;
    KOVO_HASH_FOREACH_STR_KEY_VAL(KV_ARR(source), key, value) {
        // Once a difference is found, the remaining elements are passed over without look-ups.
        if (changes)
            continue;
        if (KV_IS_REFERENCE(value)) {
            changes = true;
            continue;
        }
        const bool named = key && KSTR_LEN(key) > 0;
        if (named && keyIsSecret(KSTR_VAL(key), int(KSTR_LEN(key)))) {
            changes = true;
        } else if (KV_IS_STRING(value)) {
            const ValueAnswer& answer = valueAnswer(KV_STRVAL(value), int(KV_STRLEN(value)), scratch);
            // Mirrors maskArray: a changed query string counts just under a non-empty string key.
            changes = answer.secret || (named && answer.queryMasked);
        } else if (KV_IS_ARRAY(value)) {
            // An empty nested array is left out of the copy.
            changes = kovo_array_count(KV_ARR(value)) == 0 || maskingChanges(value);
        }
    }
    KOVO_HASH_FOREACH_END();
    return changes;
}
