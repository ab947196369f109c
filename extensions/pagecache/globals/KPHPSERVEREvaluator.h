#ifndef KPHPSERVEREVALUATOR_H
#define KPHPSERVEREVALUATOR_H

#include "KPHPGlobalsEvaluator.h"

/// The evaluator of _SERVER.
class KPHPSERVEREvaluator : public KPHPGlobalsEvaluator
{
public:
    KPHPSERVEREvaluator();
};

#endif // KPHPSERVEREVALUATOR_H
