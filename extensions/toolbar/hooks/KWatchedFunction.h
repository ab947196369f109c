#ifndef KWATCHEDFUNCTION_H
#define KWATCHEDFUNCTION_H

#include "KHookCallback.h"

#include <QtCore/QByteArray>

class PHPCallback;

/// One watch: a function by lower-cased scope and name, with its own chain
/// entry (handler watches) or the trace of an inspection extension.
class KWatchedFunction
{
public:
    KWatchedFunction();
    virtual ~KWatchedFunction();
    KWatchedFunction(const KWatchedFunction&) = delete;
    KWatchedFunction& operator=(const KWatchedFunction&) = delete;

    /// "scope::name", lower-cased, computed once (scope and name are set before).
    const QByteArray& getKey();
    static QByteArray getKey(const QByteArray& scope, const QByteArray& name);
    /// The key, or "*" (every function) when scope and name are both empty.
    QByteArray getWildcardPattern();
    /// Whole-text match where "*" is any run, "?" any one character, and
    /// other characters match regardless of case.
    static bool wildcardMatch(const char* text, const char* pattern);

    void setName(const QByteArray& name) { _name = name; }
    const QByteArray& getName() const { return _name; }
    void setScope(const QByteArray& scope) { _scope = scope; }
    const QByteArray& getScope() const { return _scope; }
    void setEnterFunc(KPhpFunctionMember f) { _callback->setEnterFunc(f); }
    void setLeaveFunc(KPhpFunctionMember f) { _callback->setLeaveFunc(f); }
    void setSink(KEventHandler* sink) { _callback->setSink(sink); }
    KEventHandler* getSink() const { return _callback->getSink(); }
    void setPhpCallback(PHPCallback* callback) { _phpCallback = callback; }
    PHPCallback* getPhpCallback() const { return _phpCallback; }
    /// The watch's chain entry, shared with the records it is attached to.
    const KSmartPtr<KHookCallback>& takeCallback() const { return _callback; }
    void setIsClosure(bool closure) { _isClosure = closure; }
    bool isClosure() const { return _isClosure; }
    void setRequestLifetime(bool requestLifetime) { _requestLifetime = requestLifetime; }
    bool isRequestLifetime() const { return _requestLifetime; }

    /// Call only this watch's own entry.
    void callEnterFunction(PHPFunction* function) { _callback->callEnter(function, false); }
    void callLeaveFunction(PHPFunction* function) { _callback->callLeave(function, false); }

    static const QByteArray s_baWildCard;

private:
    QByteArray _name;
    QByteArray _scope;
    KSmartPtr<KHookCallback> _callback;
    bool _requestLifetime = false;
    bool _isClosure = false;
    PHPCallback* _phpCallback = nullptr;
    QByteArray _key;
};

#endif // KWATCHEDFUNCTION_H
