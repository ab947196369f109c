/*
 * Maps the type names of the rules file to creators and makes conditions through them, so a
 * further kind needs just one more Register() call.
 */
#include "KConditionFactory.h"

#include "KConditionCreator.h"

KConditionFactory::KConditionFactory()
{
    Register(QStringLiteral("equals"), new KConditionEqualsCreator);
    Register(QStringLiteral("not_equals"), new KConditionNotEqualsCreator);
    Register(QStringLiteral("regex_match"), new KConditionRegexpMatchCreator);
    Register(QStringLiteral("regex_match_i"), new KConditionInsensitiveRegexpMatchCreator);
    Register(QStringLiteral("regex_not_match"), new KConditionRegexpNotMatchCreator);
    Register(QStringLiteral("regex_not_match_i"), new KConditionInsensitiveRegexpNotMatchCreator);
    Register(QStringLiteral("exists"), new KConditionExistsCreator);
    Register(QStringLiteral("not_exists"), new KConditionNotExistsCreator);
}

KConditionFactory::~KConditionFactory()
{
    qDeleteAll(_factoryHash);
}

void KConditionFactory::Register(const QString& name, KConditionCreator* creator)
{
    KConditionCreator* old = _factoryHash.value(name);
    // Registering the same creator again under its name must not delete it, or the table would
    // keep a dangling pointer. One creator under two names would be deleted twice by the
    // destructor.
    if (old != creator)
        delete old;
    _factoryHash.insert(name, creator);
}

KCondition* KConditionFactory::create(const QString& name, KPHPGlobal* g, const QString& value) const
{
    // value() gives null for an unknown name, and g is then left untouched.
    KConditionCreator* creator = _factoryHash.value(name);
    return creator ? creator->newInstance(g, value) : nullptr;
}
