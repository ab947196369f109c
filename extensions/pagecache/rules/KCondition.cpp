/*
 * Gives the kinds of condition their common access to the accessor and destroys it with the
 * condition.
 */
#include "KCondition.h"

KCondition::KCondition(KPHPGlobal* g) : _g(g)
{
}

KCondition::~KCondition()
{
    delete _g;
}

QByteArray KCondition::value() const
{
    return _g->value();
}

QByteArray KCondition::toString() const
{
    return _g->toString();
}

KPHPGlobal::GlobalType KCondition::getGlobalType() const
{
    return _g->getGlobalType();
}

bool KCondition::sessionDependent() const
{
    return _g->getGlobalType() == KPHPGlobal::SESSION;
}

QString KCondition::text() const
{
    // The bytes "ab", zero, "cd" give the text "ab".
    const QByteArray v = value();
    const int zero = v.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? v : v.left(zero));
}
