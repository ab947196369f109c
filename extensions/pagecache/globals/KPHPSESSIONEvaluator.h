#ifndef KPHPSESSIONEVALUATOR_H
#define KPHPSESSIONEVALUATOR_H

#include "KPHPGlobalsEvaluator.h"

/// The evaluator of _SESSION.
class KPHPSESSIONEvaluator : public KPHPGlobalsEvaluator
{
public:
    KPHPSESSIONEvaluator();
};

#endif // KPHPSESSIONEVALUATOR_H
