#include "KPHPSESSIONEvaluator.h"

KPHPSESSIONEvaluator::KPHPSESSIONEvaluator() : KPHPGlobalsEvaluator(QByteArrayLiteral("_SESSION"))
{
}
