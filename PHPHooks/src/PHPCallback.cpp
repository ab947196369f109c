#include "PHPCallback.h"

void PHPCallback::setFunctionName(const QByteArray& name)
{
    const int at = name.indexOf("::");
    if (at < 0) {
        _functionName = name;
        _scope.clear();
    } else {
        _scope = name.left(at);
        _functionName = name.mid(at + 2);
    }
}

void PHPCallback::onFunctionEnter(PHPFunction* /*function*/, kovo_execute_data* /*executeData*/)
{
}

void PHPCallback::onFunctionLeave(PHPFunction* /*function*/, kovo_execute_data* /*executeData*/)
{
}

void PHPCallback::onExceptionThrown(PHPFunction* /*function*/, kval* /*exception*/)
{
}
