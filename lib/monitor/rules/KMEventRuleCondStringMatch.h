#ifndef KMEVENTRULECONDSTRINGMATCH_H
#define KMEVENTRULECONDSTRINGMATCH_H

#include "KMEventRuleCondString.h"

class KMEventRuleCondStringMatch : public KMEventRuleCondString
{
public:
    using KMEventRuleCondString::KMEventRuleCondString;
    ~KMEventRuleCondStringMatch() override;

    bool match(const KMEventsReport* eventsReport) const override;
};

#endif // KMEVENTRULECONDSTRINGMATCH_H
