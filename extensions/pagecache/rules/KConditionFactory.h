#ifndef KCONDITIONFACTORY_H
#define KCONDITIONFACTORY_H

#include <QtCore/QHash>
#include <QtCore/QString>

class KCondition;
class KConditionCreator;
class KPHPGlobal;

/// Makes conditions by their `type` name in the rules file; owns its creators.
class KConditionFactory
{
public:
    /// Registers the eight kinds.
    KConditionFactory();
    ~KConditionFactory();
    KConditionFactory(const KConditionFactory&) = delete;
    KConditionFactory& operator=(const KConditionFactory&) = delete;

    /// A creator already held under the name is destroyed.
    void Register(const QString& name, KConditionCreator* creator);
    /// A new condition on g, or null for an unknown name (g stays the caller's).
    KCondition* create(const QString& name, KPHPGlobal* g, const QString& value) const;

private:
    QHash<QString, KConditionCreator*> _factoryHash;
};

#endif // KCONDITIONFACTORY_H
