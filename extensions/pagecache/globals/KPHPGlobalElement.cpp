#include "KPHPGlobalElement.h"

#include "KPHPEvaluatorsManager.h"

KPHPGlobalElement::KPHPGlobalElement(GlobalType type, const QByteArray& key) : KPHPGlobal(type), _key(key)
{
    _globalName += key;
}

QByteArray KPHPGlobalElement::value() const
{
    return KPHPEvaluatorsManager::instance()->globalElementEval(_globalType, _key);
}

bool KPHPGlobalElement::exists() const
{
    return KPHPEvaluatorsManager::instance()->globalElementExists(_globalType, _key);
}
