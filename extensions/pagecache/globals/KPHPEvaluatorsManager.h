#ifndef KPHPEVALUATORSMANAGER_H
#define KPHPEVALUATORSMANAGER_H

#include "KPHPGlobal.h"

#include <QtCore/QHash>

class KPHPGlobalsEvaluator;
class KPHPGlobalsKey;

/// The process's evaluators, one per superglobal; owns them. Every type needs
/// an evaluator before an accessor of it is evaluated (a missing one reads as
/// an absent superglobal).
class KPHPEvaluatorsManager
{
public:
    virtual ~KPHPEvaluatorsManager();

    static KPHPEvaluatorsManager* instance();
    /// Destroys the manager and its evaluators.
    static void free();

    /// Takes the evaluator; one held for the type before is destroyed.
    bool registerEvaluator(KPHPGlobal::GlobalType type, KPHPGlobalsEvaluator* evaluator);

    bool globalExists(KPHPGlobal::GlobalType type);
    QByteArray globalEval(KPHPGlobal::GlobalType type);
    QByteArray globalElementEval(KPHPGlobal::GlobalType type, const KPHPGlobalsKey& key);
    bool globalElementExists(KPHPGlobal::GlobalType type, const KPHPGlobalsKey& key);

private:
    KPHPEvaluatorsManager() = default;

    static KPHPEvaluatorsManager* _instance;
    QHash<int, KPHPGlobalsEvaluator*> _evaluators;
};

#endif // KPHPEVALUATORSMANAGER_H
