#ifndef STRINGFY_H
#define STRINGFY_H

#include "kovo_types.h"

#include <QtCore/QString>

struct PHPFunction;

/// Short human-readable texts of PHP values of an expected type and of
/// monitored function names. Every unexpected input raises KException.
class stringfy
{
public:
    static const QString classDelim;

    /// The value rendered by the renderer of `expectedType` (long, double,
    /// string or callable).
    static QString stringfyKval(const kval* value, uint16_t expectedType);
    /// "Class::function", or the function name alone.
    static QString stringfyPhpFuncName(const PHPFunction* function);
    /// True for an object of the class "Closure".
    static bool isLambdaFunc(const kval* value);
    /// The string between single quotes, unescaped.
    static QString stringfyString(const kval* value);

protected:
    static QString stringfyCallable(const kval* value);
    static QString stringfyLong(const kval* value);
    static QString stringfyDouble(const kval* value);
    static QString stringfyCallableLambda(const kval* value);
    static QString stringfyCallableArr(const kval* value);
};

#endif // STRINGFY_H
