#ifndef KMEVENTRULECONDNUMBEREQUALSTO_H
#define KMEVENTRULECONDNUMBEREQUALSTO_H

#include "KMEventRuleCondNumber.h"

class KMEventRuleCondNumberEqualsTo : public KMEventRuleCondNumber
{
public:
    using KMEventRuleCondNumber::KMEventRuleCondNumber;
    ~KMEventRuleCondNumberEqualsTo() override;

    bool match(const KMEventsReport* eventsReport) const override;
};

#endif // KMEVENTRULECONDNUMBEREQUALSTO_H
