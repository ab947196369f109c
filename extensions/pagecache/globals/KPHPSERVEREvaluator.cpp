#include "KPHPSERVEREvaluator.h"

KPHPSERVEREvaluator::KPHPSERVEREvaluator() : KPHPGlobalsEvaluator(QByteArrayLiteral("_SERVER"))
{
}
