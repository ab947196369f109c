#ifndef KMEVENTRULECONDSTRINGCONTAINS_H
#define KMEVENTRULECONDSTRINGCONTAINS_H

#include "KMEventRuleCondString.h"

class KMEventRuleCondStringContains : public KMEventRuleCondString
{
public:
    using KMEventRuleCondString::KMEventRuleCondString;
    ~KMEventRuleCondStringContains() override;

    bool match(const KMEventsReport* eventsReport) const override;
};

#endif // KMEVENTRULECONDSTRINGCONTAINS_H
