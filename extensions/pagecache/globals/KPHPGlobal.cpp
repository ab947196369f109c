#include "KPHPGlobal.h"

#include "KPHPEvaluatorsManager.h"
#include "KPHPGlobalElement.h"

KPHPGlobal::KPHPGlobal(GlobalType type) : _globalType(type), _globalName(typeToGlobalName(type))
{
}

KPHPGlobal::~KPHPGlobal() = default;

QByteArray KPHPGlobal::value() const
{
    return KPHPEvaluatorsManager::instance()->globalEval(_globalType);
}

bool KPHPGlobal::exists() const
{
    return KPHPEvaluatorsManager::instance()->globalExists(_globalType);
}

QByteArray KPHPGlobal::toString() const
{
    return _globalName;
}

QByteArray KPHPGlobal::typeToGlobalName(int type)
{
    switch (type) {
    case GET:
        return QByteArrayLiteral("_GET");
    case POST:
        return QByteArrayLiteral("_POST");
    case SESSION:
        return QByteArrayLiteral("_SESSION");
    case COOKIE:
        return QByteArrayLiteral("_COOKIE");
    case SERVER:
        return QByteArrayLiteral("_SERVER");
    default:
        return QByteArray();
    }
}

KPHPGlobal* KPHPGlobal::create(GlobalType type)
{
    return new KPHPGlobal(type);
}

KPHPGlobal* KPHPGlobal::create(GlobalType type, const QByteArray& key)
{
    return new KPHPGlobalElement(type, key);
}
