#ifndef PHPCALLBACK_H
#define PHPCALLBACK_H

#include "kovo_types.h"

#include <QtCore/QByteArray>

struct PHPFunction;

/// One trace of an inspection extension: the traced name, and what runs on
/// entry, exit and exception of every call that carries it. The hook layer
/// keeps a list of callbacks per call record and calls each one itself, so a
/// callback offered to several records is never linked into their chains.
/// This base only names the trace; the inspection extensions derive the
/// callback that runs their PHP callables.
class PHPCallback
{
public:
    PHPCallback() = default;
    explicit PHPCallback(const QByteArray& name) { setFunctionName(name); }
    virtual ~PHPCallback() = default;

    /// Splits at the first "::": the scope before it, the function name after it.
    void setFunctionName(const QByteArray& name);
    const QByteArray& getFunctionName() const { return _functionName; }
    const QByteArray& getScope() const { return _scope; }
    void setScope(const QByteArray& scope) { _scope = scope; }

    virtual void onFunctionEnter(PHPFunction* function, kovo_execute_data* executeData);
    virtual void onFunctionLeave(PHPFunction* function, kovo_execute_data* executeData);
    virtual void onExceptionThrown(PHPFunction* function, kval* exception);

private:
    QByteArray _functionName;
    QByteArray _scope;
};

#endif // PHPCALLBACK_H
