/*
 * Wraps the constructor of each condition kind in an object, so that the factory can keep the
 * kinds in one table and make them by name. One template serves all kinds, and the aliases name
 * its instances. The kind is fixed when a creator is registered; the accessor and the text arrive
 * with each call.
 */
#ifndef KCONDITIONCREATOR_H
#define KCONDITIONCREATOR_H

#include "KConditionEquals.h"
#include "KConditionExists.h"
#include "KConditionInsensitiveRegexpMatch.h"
#include "KConditionInsensitiveRegexpNotMatch.h"
#include "KConditionNotEquals.h"
#include "KConditionNotExists.h"
#include "KConditionRegexpMatch.h"
#include "KConditionRegexpNotMatch.h"

/// Makes the conditions of one kind for the factory.
class KConditionCreator
{
public:
    virtual ~KConditionCreator();
    // The new condition belongs to the caller and takes over g, which must not be deleted
    // separately afterwards.
    virtual KCondition* newInstance(KPHPGlobal* g, const QString& value) = 0;
};

/// The creator of the kind T.
template <class T>
class KConditionCreatorOf : public KConditionCreator
{
public:
    KCondition* newInstance(KPHPGlobal* g, const QString& value) override { return new T(g, value); }
};

using KConditionExistsCreator = KConditionCreatorOf<KConditionExists>;
using KConditionNotExistsCreator = KConditionCreatorOf<KConditionNotExists>;
using KConditionEqualsCreator = KConditionCreatorOf<KConditionEquals>;
using KConditionNotEqualsCreator = KConditionCreatorOf<KConditionNotEquals>;
using KConditionRegexpMatchCreator = KConditionCreatorOf<KConditionRegexpMatch>;
using KConditionRegexpNotMatchCreator = KConditionCreatorOf<KConditionRegexpNotMatch>;
using KConditionInsensitiveRegexpMatchCreator = KConditionCreatorOf<KConditionInsensitiveRegexpMatch>;
using KConditionInsensitiveRegexpNotMatchCreator = KConditionCreatorOf<KConditionInsensitiveRegexpNotMatch>;

#endif // KCONDITIONCREATOR_H
