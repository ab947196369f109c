#include "KFunctionStats.h"

QByteArray KFunctionStats::getFullName() const
{
    if (_functionScope.isEmpty())
        return _functionName;
    return _functionScope + "::" + _functionName;
}
