#include "KPHPGETEvaluator.h"

KPHPGETEvaluator::KPHPGETEvaluator() : KPHPGlobalsEvaluator(QByteArrayLiteral("_GET"))
{
}
