#include "KvalContainer.h"

#include "ReqbarValueHelpers.h"
#include "kovo_engine.h"

void KValPtrDtor(kval* value)
{
    if (!value)
        return;
    kovo_val_release(value);
    efree(value);
}

KvalContainer::KvalContainer(const kval* value) : _kval(keep(value))
{
}

QSharedPointer<kval> KvalContainer::keep(const kval* value)
{
    if (!value)
        return QSharedPointer<kval>();
    return QSharedPointer<kval>(reqbarDupKval(value), KValPtrDtor);
}
