#include "PHPFunctionAllocator.h"

#include "PHPFunction.h"

bool PHPFunctionAllocator::_enabled = false;
bool PHPFunctionAllocator::_initialized = false;
QList<PHPFunction*> PHPFunctionAllocator::_freeList;

void PHPFunctionAllocator::initialize(bool /*enabled*/, int /*capacity*/)
{
    _initialized = true;
    _enabled = false;
}

PHPFunction* PHPFunctionAllocator::allocate()
{
    if (_enabled && !_freeList.isEmpty())
        return _freeList.takeFirst();
    return new PHPFunction;
}

void PHPFunctionAllocator::freeFunction(PHPFunction* function)
{
    if (!function)
        return;
    if (_enabled) {
        function->reset();
        _freeList.append(function);
    } else {
        delete function;
    }
}

void PHPFunctionAllocator::freeAllMemory()
{
    qDeleteAll(_freeList);
    _freeList.clear();
}
