#include "KPHPCOOKIEEvaluator.h"

KPHPCOOKIEEvaluator::KPHPCOOKIEEvaluator() : KPHPGlobalsEvaluator(QByteArrayLiteral("_COOKIE"))
{
}
