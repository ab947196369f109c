#ifndef KPHPGETEVALUATOR_H
#define KPHPGETEVALUATOR_H

#include "KPHPGlobalsEvaluator.h"

/// The evaluator of _GET.
class KPHPGETEvaluator : public KPHPGlobalsEvaluator
{
public:
    KPHPGETEvaluator();
};

#endif // KPHPGETEVALUATOR_H
