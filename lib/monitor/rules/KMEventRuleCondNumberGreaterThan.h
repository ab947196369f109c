#ifndef KMEVENTRULECONDNUMBERGREATERTHAN_H
#define KMEVENTRULECONDNUMBERGREATERTHAN_H

#include "KMEventRuleCondNumber.h"

class KMEventRuleCondNumberGreaterThan : public KMEventRuleCondNumber
{
public:
    using KMEventRuleCondNumber::KMEventRuleCondNumber;
    ~KMEventRuleCondNumberGreaterThan() override;

    bool match(const KMEventsReport* eventsReport) const override;
};

#endif // KMEVENTRULECONDNUMBERGREATERTHAN_H
