#ifndef KMEVENTRULECONDNUMBERLESSTHAN_H
#define KMEVENTRULECONDNUMBERLESSTHAN_H

#include "KMEventRuleCondNumber.h"

class KMEventRuleCondNumberLessThan : public KMEventRuleCondNumber
{
public:
    using KMEventRuleCondNumber::KMEventRuleCondNumber;
    ~KMEventRuleCondNumberLessThan() override;

    bool match(const KMEventsReport* eventsReport) const override;
};

#endif // KMEVENTRULECONDNUMBERLESSTHAN_H
