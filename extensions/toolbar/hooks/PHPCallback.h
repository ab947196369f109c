#ifndef PHPCALLBACK_H
#define PHPCALLBACK_H

#include "kovo_types.h"

#include <QtCore/QByteArray>
#include <QtCore/QVector>

class IPHPHookModule;
struct PHPFunction;

/// One trace of an inspection extension: the traced name, the PHP callables
/// run on entry and on exit (or exception) of every call that carries it, and
/// per active call a storage value and a context array, so a recursive call
/// has its own pair. The hook layer keeps a list of callbacks per call record;
/// a callback offered to several records is never linked into their chains,
/// so the order across one record's callbacks is kept by `leaveAll` and
/// `exceptionAll`.
class PHPCallback
{
public:
    /// A callback used only to split a name at "::".
    PHPCallback() : PHPCallback(nullptr, nullptr) {}
    explicit PHPCallback(const QByteArray& name) : PHPCallback(nullptr, nullptr) { setFunctionName(name); }
    /// `object` is the extension's PHP object (a reference is kept); either may be null.
    PHPCallback(IPHPHookModule* extension, kval* object);
    virtual ~PHPCallback();
    PHPCallback(const PHPCallback&) = delete;
    PHPCallback& operator=(const PHPCallback&) = delete;

    /// Keep a copy of the callable (a reference added); null means none.
    void setEnterFuncCallback(kval* callable) { store(_enterFunc, callable); }
    void setLeaveFuncCallback(kval* callable) { store(_leaveFunc, callable); }
    bool hasEnterFunc() const;
    bool hasLeaveFunc() const;

    /// Splits at the first "::": the scope before it, the function name after it.
    void setFunctionName(const QByteArray& name);
    const QByteArray& getFunctionName() const { return _functionName; }
    const QByteArray& getScope() const { return _scope; }
    void setScope(const QByteArray& scope) { _scope = scope; }

    /// Entry: a new storage value and context are pushed, then the enter callable runs.
    virtual void onFunctionEnter(PHPFunction* function, kovo_execute_data* executeData);
    /// Exit: the leave callable runs with the updated context; the call's
    /// storage and context stay until onCallFinished.
    virtual void onFunctionLeave(PHPFunction* function, kovo_execute_data* executeData);
    /// As onFunctionLeave for a call ending by the exception.
    virtual void onExceptionThrown(PHPFunction* function, kval* exception);
    /// After every callback of the record left: the storage goes to the owner
    /// and both are popped.
    virtual void onCallFinished();

    /// Exit of a record's callbacks (what the hook layer calls): the leave callables run in list order,
    /// then the storage values are handed over from the last callback back to
    /// the first.
    static void leaveAll(const QVector<PHPCallback*>& callbacks, PHPFunction* function);
    /// As leaveAll for a call ending by an exception; the pending exception is
    /// set aside while the callables run and put back afterwards.
    static void exceptionAll(const QVector<PHPCallback*>& callbacks, PHPFunction* function, kval* exception);

    /// The number of calls of this callback still open (for tests).
    int activeCalls() const { return _contextStack.size(); }

private:
    static void store(kval& slot, kval* callable);
    void runLeave(PHPFunction* function, kval* exception);
    void callPhpCallback(kval* callable);
    void newContext(PHPFunction* function, kval* context) const;
    void updateContext(PHPFunction* function, kval* exception);
    void finalizeStorage();
    void finalizeContext();

    IPHPHookModule* _extension;
    kval _enterFunc;
    kval _leaveFunc;
    kval _oxlenExtension;
    QByteArray _functionName;
    QByteArray _scope;
    QVector<kval*> _storageStack;
    QVector<kval*> _contextStack;
};

#endif // PHPCALLBACK_H
