#ifndef KHOOKCALLBACK_H
#define KHOOKCALLBACK_H

#include "KEventHandlerBase.h"
#include "KSmartPtr.h"

class KEventHandler;
struct PHPFunction;
class PHPException;

/// A member of a handler object that takes a call record.
typedef void (KEventHandlerBase::*KPhpFunctionMember)(PHPFunction*);
/// A member of a handler object that takes an exception record.
typedef void (KEventHandlerBase::*KPhpExceptionMember)(PHPException*);

/// Casts a handler class's member to the form the hook layer stores.
template <class Handler>
KPhpFunctionMember kHookMember(void (Handler::*member)(PHPFunction*))
{
    return static_cast<KPhpFunctionMember>(member);
}
template <class Handler>
KPhpExceptionMember kHookMember(void (Handler::*member)(PHPException*))
{
    return static_cast<KPhpExceptionMember>(member);
}

/// One entry of a callback chain: the members to call on a handler object,
/// and the next entry. The hook manager's own five chains link their entries
/// through `_next`; a watch's entry is shared with the records it is attached
/// to and is never linked to anything (each record lists its entries itself).
class KHookCallback
{
public:
    void setEnterFunc(KPhpFunctionMember f) { _enterFunc = f; }
    void setLeaveFunc(KPhpFunctionMember f) { _leaveFunc = f; }
    void setSink(KEventHandler* sink) { _sink = sink; }
    KEventHandler* getSink() const { return _sink; }
    void setNext(const KSmartPtr<KHookCallback>& next) { _next = next; }
    const KSmartPtr<KHookCallback>& getNext() const { return _next; }
    void setPhpFuncCreatedFunc(KPhpFunctionMember f) { _phpFuncCreatedFunc = f; }
    void setExceptionThrownFunc(KPhpExceptionMember f) { _exceptionThrownFunc = f; }
    KPhpFunctionMember getEnterFunc() const { return _enterFunc; }
    KPhpFunctionMember getLeaveFunc() const { return _leaveFunc; }

    /// Same sink and same members.
    bool isSameAs(const KHookCallback& other) const;
    /// The last entry of the chain that starts here.
    KHookCallback* last();

    /// Call the member on this entry's sink and, with `wholeChain`, on every
    /// following entry, in chain order. Entries without a sink or the member
    /// are skipped, and so is a null record.
    void callEnter(PHPFunction* function, bool wholeChain);
    void callLeave(PHPFunction* function, bool wholeChain);
    void callPhpFunctionCreated(PHPFunction* function, bool wholeChain);
    void callExceptionThrown(PHPException* exception, bool wholeChain);

private:
    void call(KPhpFunctionMember KHookCallback::*member, PHPFunction* function, bool wholeChain);

    KPhpFunctionMember _enterFunc = nullptr;
    KPhpFunctionMember _leaveFunc = nullptr;
    KEventHandler* _sink = nullptr;
    KSmartPtr<KHookCallback> _next;
    KPhpFunctionMember _phpFuncCreatedFunc = nullptr;
    KPhpExceptionMember _exceptionThrownFunc = nullptr;
};

#endif // KHOOKCALLBACK_H
