#ifndef KMFUNCTIONERRORRESOLVER_H
#define KMFUNCTIONERRORRESOLVER_H

#include "kovo_engine.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QSet>

/// The recipe for one pattern of function names: which PHP functions give
/// the error text of a failed call, and with which argument.
struct FunctionErrorResolveData
{
    enum Type
    {
        RESOLVE_SIMPLE = 1,
        RESOLVE_BY_CODE = 2,
        RESOLVE_BY_RES = 4,
        RESOLVE_BY_ARG = 8
    };
    bool _isValid = true;
    QByteArray _pattern;
    int _type = 0;
    QByteArray _errCodeFunc; // empty: none
    QByteArray _errStrFunc;
};

/// Resolves the error text of a failed watched function by calling the PHP
/// functions its extension offers for that (a last-error function, one that
/// takes the failed call's handle or result, or an error code and its text).
/// The calls run with error reporting off and the monitor inactive; whatever
/// they change is put back also when one of them ends the request.
class KMFunctionErrorResolver
{
public:
    /// Fills the built-in recipes.
    KMFunctionErrorResolver();
    ~KMFunctionErrorResolver();

    /// Adds the entries of a resolvers file ("pattern:function" lines); a
    /// relative name is taken in the configuration directory.
    void init(const QByteArray& filename);
    void addFunction(const QByteArray& functionStr, const QByteArray& errorStringFunc);
    void addSimpleFuncToHash(const QByteArray& pattern, const QByteArray& errStrFunc, int type,
                             const QByteArray& errCodeFunc);
    /// The first entry, in the order entered, whose pattern matches the name.
    FunctionErrorResolveData* getMatchingResolveData(const QByteArray& funcName) const;
    /// Runs the recipe; `errStr` receives what the text function returned.
    void exec(FunctionErrorResolveData* resolveData, kval* lastRetVal, kval* lastArg, kval* errStr);

private:
    KMFunctionErrorResolver(const KMFunctionErrorResolver&) = delete;
    KMFunctionErrorResolver& operator=(const KMFunctionErrorResolver&) = delete;

    void executeFuncForString(const QByteArray& funcName, kval* arg, kval* retval);
    kovo_long executeFuncForLong(const QByteArray& funcName, kval* arg);

    QList<FunctionErrorResolveData*> _funcs;
    QSet<QByteArray> _patterns;
};

#endif // KMFUNCTIONERRORRESOLVER_H
