#ifndef KMEVENTRULECONDITIONS_H
#define KMEVENTRULECONDITIONS_H

#include <QtCore/QList>

class KJSONElement;
class KMEventRuleCondition;
class KMEventsReport;
class QDomElement;

/// The conditions of one rule, in file order; all of them must hold. Owns them.
class KMEventRuleConditions
{
public:
    typedef QList<KMEventRuleCondition*> Conditions_t;

    KMEventRuleConditions() = default;
    ~KMEventRuleConditions();

    /// One condition per entry of the array; an unknown operation is logged and skipped.
    void fromJson(const KJSONElement& conditions);
    /// One condition per `condition` element below the element.
    void fromXml(const QDomElement& conditions);

    /// True when every condition holds for the report's current event (an empty list holds).
    bool execute(const KMEventsReport* eventsReport) const;

    int size() const { return _conditions.size(); }
    const KMEventRuleCondition* at(int index) const { return _conditions.at(index); }

    /// The condition for an operation name, or null when the name is none of the operations.
    static KMEventRuleCondition* create(const QByteArray& attribute, const QString& operation,
                                        const QString& operand);

private:
    KMEventRuleConditions(const KMEventRuleConditions&) = delete;
    KMEventRuleConditions& operator=(const KMEventRuleConditions&) = delete;

    Conditions_t _conditions;
};

#endif // KMEVENTRULECONDITIONS_H
