#include "KPHPEvaluatorsManager.h"

#include "KPHPGlobalsEvaluator.h"

KPHPEvaluatorsManager* KPHPEvaluatorsManager::_instance = nullptr;

KPHPEvaluatorsManager::~KPHPEvaluatorsManager()
{
    qDeleteAll(_evaluators);
}

KPHPEvaluatorsManager* KPHPEvaluatorsManager::instance()
{
    if (!_instance)
        _instance = new KPHPEvaluatorsManager;
    return _instance;
}

void KPHPEvaluatorsManager::free()
{
    delete _instance;
    _instance = nullptr;
}

bool KPHPEvaluatorsManager::registerEvaluator(KPHPGlobal::GlobalType type, KPHPGlobalsEvaluator* evaluator)
{
    // The manager owns its evaluators: the one replaced is not leaked.
    KPHPGlobalsEvaluator* old = _evaluators.value(type);
    if (old != evaluator)
        delete old;
    _evaluators.insert(type, evaluator);
    return true;
}

bool KPHPEvaluatorsManager::globalExists(KPHPGlobal::GlobalType type)
{
    KPHPGlobalsEvaluator* e = _evaluators.value(type);
    return e && e->globalExists();
}

QByteArray KPHPEvaluatorsManager::globalEval(KPHPGlobal::GlobalType type)
{
    KPHPGlobalsEvaluator* e = _evaluators.value(type);
    return e ? e->globalEval() : QByteArray();
}

QByteArray KPHPEvaluatorsManager::globalElementEval(KPHPGlobal::GlobalType type, const KPHPGlobalsKey& key)
{
    KPHPGlobalsEvaluator* e = _evaluators.value(type);
    return e ? e->globalElementEval(key) : QByteArray();
}

bool KPHPEvaluatorsManager::globalElementExists(KPHPGlobal::GlobalType type, const KPHPGlobalsKey& key)
{
    KPHPGlobalsEvaluator* e = _evaluators.value(type);
    return e && e->globalElementExists(key);
}
