#ifndef KMEVENTRULECONDSTRINGSTARTSWITH_H
#define KMEVENTRULECONDSTRINGSTARTSWITH_H

#include "KMEventRuleCondString.h"

class KMEventRuleCondStringStartsWith : public KMEventRuleCondString
{
public:
    using KMEventRuleCondString::KMEventRuleCondString;
    ~KMEventRuleCondStringStartsWith() override;

    bool match(const KMEventsReport* eventsReport) const override;
};

#endif // KMEVENTRULECONDSTRINGSTARTSWITH_H
