#ifndef KPHPPOSTEVALUATOR_H
#define KPHPPOSTEVALUATOR_H

#include "KPHPGlobalsEvaluator.h"

/// The evaluator of _POST.
class KPHPPOSTEvaluator : public KPHPGlobalsEvaluator
{
public:
    KPHPPOSTEvaluator();
};

#endif // KPHPPOSTEVALUATOR_H
