#ifndef KMEVENTRULECONDBITWISEAND_H
#define KMEVENTRULECONDBITWISEAND_H

#include "KMEventRuleCondNumber.h"

class KMEventRuleCondBitwiseAnd : public KMEventRuleCondNumber
{
public:
    using KMEventRuleCondNumber::KMEventRuleCondNumber;
    ~KMEventRuleCondBitwiseAnd() override;

    bool match(const KMEventsReport* eventsReport) const override;
};

#endif // KMEVENTRULECONDBITWISEAND_H
