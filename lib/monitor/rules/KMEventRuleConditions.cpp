/*
 * Turns the condition entries of a rule, in JSON or in the older XML form, into condition objects
 * and tests them against a report. Both loaders read the same three texts per entry (attribute,
 * operation, operand) and hand them to create, which picks the class. What it returns is appended
 * to _conditions, the list that execute walks and the destructor frees. Loading adds to that list
 * without clearing it first.
 */
#include "KMEventRuleConditions.h"

#include "KJSONElement.h"
#include "KMEventRuleCondBitwiseAnd.h"
#include "KMEventRuleCondListString.h"
#include "KMEventRuleCondNumberEqualsTo.h"
#include "KMEventRuleCondNumberGreaterThan.h"
#include "KMEventRuleCondNumberLessThan.h"
#include "KMEventRuleCondStringContains.h"
#include "KMEventRuleCondStringEndsWith.h"
#include "KMEventRuleCondStringMatch.h"
#include "KMEventRuleCondStringStartsWith.h"
#include "MonitorLog.h"

#include <QtXml/QDomElement>
#include <QtXml/QDomNodeList>

namespace {

// Default for a missing XML attribute. As an operation it equals none of the names create compares
// with, so such an entry ends in the warning branch and not in the list.
const QString NOT_EXISTS = QStringLiteral("NOT_EXISTS");

// Reads the whole text as a decimal number and gives 0 when it is not one or does not fit 32 bits:
// "250" gives 250, while "250ms", an empty text and "3000000000" give 0.
qint32 numberOperand(const QString& operand)
{
    bool ok = false;
    const qint32 number = operand.toInt(&ok, 10);
    return ok ? number : 0;
}

} // namespace

KMEventRuleConditions::~KMEventRuleConditions()
{
    qDeleteAll(_conditions);
    _conditions.clear();
}

// The caller owns the new object. Operation names are compared exactly, case included, and they
// also settle how the operand is passed on: as local 8-bit text for the string operations, as the
// result of numberOperand for the number and bitwise ones.
KMEventRuleCondition* KMEventRuleConditions::create(const QByteArray& attribute, const QString& operation,
                                                     const QString& operand)
{
    const KMonitorDefines::EVENT_VALUES_t value = KMonitorDefines::lookupForEventValue(attribute);
    const QByteArray bytes = operand.toLocal8Bit();
    if (operation == QLatin1String("string-match"))
        return new KMEventRuleCondStringMatch(value, bytes);
    if (operation == QLatin1String("string-contains"))
        return new KMEventRuleCondStringContains(value, bytes);
    if (operation == QLatin1String("string-starts-with"))
        return new KMEventRuleCondStringStartsWith(value, bytes);
    if (operation == QLatin1String("string-ends-with"))
        return new KMEventRuleCondStringEndsWith(value, bytes);
    if (operation == QLatin1String("string-in-list"))
        return new KMEventRuleCondListString(value, bytes);
    if (operation == QLatin1String("number-less-than"))
        return new KMEventRuleCondNumberLessThan(value, numberOperand(operand));
    if (operation == QLatin1String("number-greater-than"))
        return new KMEventRuleCondNumberGreaterThan(value, numberOperand(operand));
    if (operation == QLatin1String("number-equals-to"))
        return new KMEventRuleCondNumberEqualsTo(value, numberOperand(operand));
    if (operation == QLatin1String("bitwise-and"))
        return new KMEventRuleCondBitwiseAnd(value, numberOperand(operand));
    return nullptr;
}

void KMEventRuleConditions::fromJson(const KJSONElement& conditions)
{
    // One walk along the list: an indexed lookup starts from its head each time.
    conditions.arraySize(); // throws when it is no list
    KJSONElement walker = conditions;
    // walker keeps the place in the list, so nextChild is asked of it and not of entry; it is a
    // copy because the argument is const.
    for (KJSONElement entry = walker.firstChild(); entry.isOk(); entry = walker.nextChild()) {
        const QByteArray attribute = entry.namedObject(QStringLiteral("attribute")).toString().toLocal8Bit();
        const QString operand = entry.namedObject(QStringLiteral("operand")).toString().trimmed();
        const QString operation = entry.namedObject(QStringLiteral("operation")).toString().trimmed();
        if (KMEventRuleCondition* condition = create(attribute, operation, operand))
            _conditions.append(condition);
        else
            kDebugWarning(MON_LOG) << "KMEventRuleConditions::fromJson-> Undefined condition operation:" << operation;
    }
}

void KMEventRuleConditions::fromXml(const QDomElement& conditions)
{
    // Finds descendants at any depth, in document order, not just direct children.
    const QDomNodeList elements = conditions.elementsByTagName(QStringLiteral("condition"));
    for (int i = 0; i < elements.size(); ++i) {
        const QDomElement element = elements.at(i).toElement();
        const QByteArray attribute = element.attribute(QStringLiteral("attribute"), NOT_EXISTS).toLocal8Bit();
        const QString operand = element.text().trimmed();
        const QString operation = element.attribute(QStringLiteral("operation"), NOT_EXISTS);
        if (KMEventRuleCondition* condition = create(attribute, operation, operand))
            _conditions.append(condition);
        else
            kDebugWarning(MON_LOG) << "KMEventRuleCondition::fromXml-> Undefined condition operation:" << operation;
    }
}

bool KMEventRuleConditions::execute(const KMEventsReport* eventsReport) const
{
    kDebug3(MON_LOG) << "KMEventRuleConditions::execute";
    // Stops at the first condition that fails, so the later ones are not evaluated.
    for (const KMEventRuleCondition* condition : _conditions) {
        if (!condition->match(eventsReport))
            return false;
    }
    return true;
}
