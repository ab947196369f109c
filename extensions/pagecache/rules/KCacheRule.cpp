/*
 * Collects a rule's conditions and decides whether a request passes them. A rule passes when it
 * has no caching set or when at least one set passes. The session flags are raised as conditions
 * arrive and are not lowered again.
 */
#include "KCacheRule.h"

KCacheRule::KCacheRule() : _d(new KCacheRuleData)
{
}

void KCacheRule::addConditionSet(const KConditionSet& set)
{
    _d->cachingConditions.append(set);
    if (set.sessionDependent())
        _d->sessionDependentCaching = true;
}

void KCacheRule::addConditionToLastSet(KCondition* condition)
{
    // last() needs a non-empty list, so the first condition opens a set.
    if (_d->cachingConditions.isEmpty())
        _d->cachingConditions.append(KConditionSet());
    _d->cachingConditions.last().addCondition(condition);
    if (condition->sessionDependent())
        _d->sessionDependentCaching = true;
}

void KCacheRule::addSplitByCondition(KCondition* condition)
{
    _d->splitByConditions.addCondition(condition);
    if (condition->sessionDependent())
        _d->sessionDependentSplitBy = true;
}

bool KCacheRule::passPreSession() const
{
    if (_d->cachingConditions.isEmpty())
        return true;
    // A rule whose one set tests _SESSION gives false here, yet passPostSession() may still give
    // true.
    for (const KConditionSet& set : _d->cachingConditions) {
        if (!set.sessionDependent() && set.pass())
            return true;
    }
    return false;
}

bool KCacheRule::passPostSession() const
{
    if (_d->cachingConditions.isEmpty())
        return true;
    for (const KConditionSet& set : _d->cachingConditions) {
        if (set.pass())
            return true;
    }
    return false;
}
