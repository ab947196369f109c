#ifndef PHPFUNCTIONALLOCATOR_H
#define PHPFUNCTIONALLOCATOR_H

#include <QtCore/QList>

struct PHPFunction;

/// Where call records come from. Recycling stays off: every record is built
/// and destroyed one by one, whatever `initialize` is given.
class PHPFunctionAllocator
{
public:
    static void initialize(bool enabled, int capacity);
    static PHPFunction* allocate();
    static void freeFunction(PHPFunction* function);
    static void freeAllMemory();

private:
    static bool _enabled;
    static bool _initialized;
    static QList<PHPFunction*> _freeList;
};

#endif // PHPFUNCTIONALLOCATOR_H
