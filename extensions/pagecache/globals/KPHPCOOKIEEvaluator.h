#ifndef KPHPCOOKIEEVALUATOR_H
#define KPHPCOOKIEEVALUATOR_H

#include "KPHPGlobalsEvaluator.h"

/// The evaluator of _COOKIE.
class KPHPCOOKIEEvaluator : public KPHPGlobalsEvaluator
{
public:
    KPHPCOOKIEEvaluator();
};

#endif // KPHPCOOKIEEVALUATOR_H
