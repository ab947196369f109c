#include "stringfy.h"

#include "KException.h"
#include "PHPFunction.h"
#include "kovo_engine.h"

const QString stringfy::classDelim = QStringLiteral("::");

namespace {

const char* const ClosureClass = "Closure";
const char* const AnonymousFunction = "Anonymous function";
const char* const InvalidCallableArray = "Invalid object while expecting callable array";

QString utf8(const kovo_string* s)
{
    return s ? QString::fromUtf8(s->val, int(s->len)) : QString();
}

/// The class name the object's handler gives; empty without one.
QString objectClassName(const kval* value)
{
    const kovo_object* object = KV_OBJ(value);
    if (!object || !object->handlers || !object->handlers->get_class_name)
        return QString();
    kovo_string* name = object->handlers->get_class_name(object);
    if (!name)
        return QString();
    const QString text = utf8(name);
    kovo_string_release(name);
    return text;
}

} // namespace

QString stringfy::stringfyKval(const kval* value, uint16_t expectedType)
{
    if (!value)
        throw KException("NULL pointer");
    switch (expectedType) {
    case KOVO_IS_LONG: return stringfyLong(value);
    case KOVO_IS_DOUBLE: return stringfyDouble(value);
    case KOVO_IS_STRING: return stringfyString(value);
    case KOVO_IS_CALLABLE: return stringfyCallable(value);
    default: throw KException(QStringLiteral("Unsupported type '%1'").arg(expectedType));
    }
}

QString stringfy::stringfyPhpFuncName(const PHPFunction* function)
{
    if (!function)
        throw KException("NULL pointer");
    QString text = utf8(function->_className);
    if (!text.isEmpty())
        text += classDelim;
    return text + utf8(function->_name);
}

bool stringfy::isLambdaFunc(const kval* value)
{
    if (!value || !KV_IS_OBJECT(value))
        throw KException("Invalid object while expecting object");
    const QString name = objectClassName(value);
    return !name.isEmpty() && name == QLatin1String(ClosureClass);
}

QString stringfy::stringfyString(const kval* value)
{
    if (!value || !KV_IS_STRING(value))
        throw KException(QStringLiteral("Got %1' type but expecting string.").arg(value ? KV_TYPE(value) : 0));
    return QLatin1Char('\'') + utf8(KV_STR(value)) + QLatin1Char('\'');
}

QString stringfy::stringfyCallable(const kval* value)
{
    switch (KV_TYPE(value)) {
    case KOVO_IS_ARRAY: return stringfyCallableArr(value);
    case KOVO_IS_OBJECT: return stringfyCallableLambda(value);
    case KOVO_IS_STRING: return stringfyString(value);
    default: throw KException(QStringLiteral("Invalid type '%1'").arg(KV_TYPE(value)));
    }
}

QString stringfy::stringfyLong(const kval* value)
{
    if (!KV_IS_LONG(value))
        throw KException(QStringLiteral("Got %1' type but expecting long.").arg(KV_TYPE(value)));
    return QString::number(qint64(KV_LVAL(value)));
}

QString stringfy::stringfyDouble(const kval* value)
{
    if (!KV_IS_DOUBLE(value))
        throw KException(QStringLiteral("Got %1' type but expecting double.").arg(KV_TYPE(value)));
    return QString::number(KV_DVAL(value), 'g', 6);
}

QString stringfy::stringfyCallableLambda(const kval* value)
{
    if (!isLambdaFunc(value))
        throw KException("Invalid object while expecting Lambda expression");
    return QString::fromLatin1(AnonymousFunction);
}

QString stringfy::stringfyCallableArr(const kval* value)
{
    kovo_hash_table* array = KV_ARR(value);
    if (kovo_hash_num_elements(array) != 2)
        throw KException(InvalidCallableArray);
    // A two-element array without the integer keys 0 and 1 is no callable.
    const kval* qualifier = kovo_hash_index_find(array, 0);
    const kval* method = kovo_hash_index_find(array, 1);
    if (!qualifier || !method)
        throw KException(InvalidCallableArray);
    QString text;
    if (KV_IS_STRING(qualifier))
        text = stringfyString(qualifier);
    else if (KV_IS_OBJECT(qualifier))
        text = QLatin1Char('$') + objectClassName(qualifier);
    else
        throw KException(InvalidCallableArray);
    return text + classDelim + stringfyString(method);
}
