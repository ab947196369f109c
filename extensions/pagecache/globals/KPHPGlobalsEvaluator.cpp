#include "KPHPGlobalsEvaluator.h"

#include "KPHPCOOKIEEvaluator.h"
#include "KPHPGETEvaluator.h"
#include "KPHPGlobalsKey.h"
#include "KPHPPOSTEvaluator.h"
#include "KPHPSERVEREvaluator.h"
#include "KPHPSESSIONEvaluator.h"

#include "kovo_execute.h"
#include "kovo_hash.h"
#include "kovo_object.h"
#include "kovo_runtime.h"
#include "kovo_var.h"

#include <cstring>

namespace
{
kval* asKval(void* p)
{
    return static_cast<kval*>(p);
}
} // namespace

KPHPGlobalsEvaluator::KPHPGlobalsEvaluator(const QByteArray& name) : _globalName(name)
{
}

KPHPGlobalsEvaluator::~KPHPGlobalsEvaluator() = default;

KPHPGlobalsEvaluator* KPHPGlobalsEvaluator::create(int type)
{
    switch (type) {
    case KPHPGlobal::GET:
        return new KPHPGETEvaluator;
    case KPHPGlobal::POST:
        return new KPHPPOSTEvaluator;
    case KPHPGlobal::SESSION:
        return new KPHPSESSIONEvaluator;
    case KPHPGlobal::COOKIE:
        return new KPHPCOOKIEEvaluator;
    case KPHPGlobal::SERVER:
        return new KPHPSERVEREvaluator;
    default:
        return nullptr;
    }
}

void KPHPGlobalsEvaluator::pingAutoGlobal(const char* name, size_t length) const
{
    kovo_ping_auto_global(name, length);
}

void KPHPGlobalsEvaluator::init()
{
    pingAutoGlobal(_globalName.constData(), size_t(_globalName.size()));
    kval* v = kovo_hash_str_find(&EG(symbol_table), _globalName.constData(), size_t(_globalName.size()));
    if (v)
        KVAL_DEREF(v);
    _theKval = v;
}

bool KPHPGlobalsEvaluator::globalExists()
{
    init();
    pingAutoGlobal(_globalName.constData(), size_t(_globalName.size()));
    return kovo_hash_str_exists(&EG(symbol_table), _globalName.constData(), size_t(_globalName.size()));
}

QByteArray KPHPGlobalsEvaluator::globalEval()
{
    init();
    return _theKval ? kvalSerialize(_theKval) : QByteArray();
}

void* KPHPGlobalsEvaluator::getKvalByKey(const KPHPGlobalsKey& key) const
{
    kval* current = asKval(_theKval);
    for (auto it = key.elementsBegin(); current && it != key.elementsEnd(); ++it) {
        if (KV_IS_ARRAY(current)) {
            current = kovo_hash_str_find(KV_ARR(current), it->constData(), size_t(it->size()));
        } else if (KV_IS_OBJECT(current)) {
            kovo_string* cls = KV_OBJCE(current)->name;
            if (cls && cls->len >= 8 && std::memcmp(cls->val, "stdClass", 8) == 0) {
                kval rv;
                KVAL_UNDEF(&rv);
                kval* p = kovo_read_property(nullptr, current, it->constData(), size_t(it->size()), 1, &rv);
                // A property held in the object's table is returned as is; a
                // value built into rv would not outlive this call.
                current = (p && p != &rv && !KV_IS_UNDEF(p)) ? p : nullptr;
            }
            // An object of any other class is passed over: it stays current.
        } else {
            current = nullptr;
        }
        if (current)
            KVAL_DEREF(current);
    }
    return current;
}

QByteArray KPHPGlobalsEvaluator::globalElementEval(const KPHPGlobalsKey& key)
{
    init();
    kval* v = asKval(getKvalByKey(key));
    if (!v)
        return QByteArray();
    switch (KV_TYPE(v)) {
    case KOVO_IS_STRING:
        return QByteArray(KV_STRVAL(v), int(KV_STRLEN(v)));
    case KOVO_IS_LONG:
        return QByteArray::number(qlonglong(KV_LVAL(v)));
    case KOVO_IS_DOUBLE: {
        char buffer[512];
        php_sprintf(buffer, "%.*H", int(EG(precision)), KV_DVAL(v));
        return QByteArray(buffer);
    }
    case KOVO_IS_TRUE:
        return QByteArrayLiteral("true");
    case KOVO_IS_FALSE:
        return QByteArrayLiteral("false");
    default:
        return kvalSerialize(v);
    }
}

bool KPHPGlobalsEvaluator::globalElementExists(const KPHPGlobalsKey& key)
{
    init();
    return globalExists() && getKvalByKey(key) != nullptr;
}

QByteArray KPHPGlobalsEvaluator::kvalSerialize(void* value)
{
    smart_str buffer = {nullptr, 0};
    php_serialize_data_t data;
    PHP_VAR_SERIALIZE_INIT(data);
    php_var_serialize(&buffer, asKval(value), &data);
    PHP_VAR_SERIALIZE_DESTROY(data);
    QByteArray out;
    if (buffer.s)
        out = QByteArray(buffer.s->val, int(buffer.s->len));
    smart_str_free(&buffer);
    return out;
}
