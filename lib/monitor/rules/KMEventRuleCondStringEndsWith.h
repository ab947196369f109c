#ifndef KMEVENTRULECONDSTRINGENDSWITH_H
#define KMEVENTRULECONDSTRINGENDSWITH_H

#include "KMEventRuleCondString.h"

class KMEventRuleCondStringEndsWith : public KMEventRuleCondString
{
public:
    using KMEventRuleCondString::KMEventRuleCondString;
    ~KMEventRuleCondStringEndsWith() override;

    bool match(const KMEventsReport* eventsReport) const override;
};

#endif // KMEVENTRULECONDSTRINGENDSWITH_H
