#include "KPHPPOSTEvaluator.h"

KPHPPOSTEvaluator::KPHPPOSTEvaluator() : KPHPGlobalsEvaluator(QByteArrayLiteral("_POST"))
{
}
