#include "KMEventRuleCondListString.h"

#include "KPattern.h"

KMEventRuleCondListString::KMEventRuleCondListString(KMonitorDefines::EVENT_VALUES_t argument,
                                                     const QByteArray& matchData)
    : KMEventRuleCondString(argument, matchData),
      _regexp(KPattern::regularExpression(QString::fromUtf8(buildPattern(argument, matchData).constData())))
{
}

KMEventRuleCondListString::~KMEventRuleCondListString() = default;

QByteArray KMEventRuleCondListString::buildPattern(KMonitorDefines::EVENT_VALUES_t argument, const QByteArray& list)
{
    QByteArray pattern;
    const QList<QByteArray> items = list.split('|');
    for (QByteArray item : items) {
        // Function names may be written fully qualified with a leading namespace separator.
        if (argument == KMonitorDefines::VL_LOC_FUNCTION_NAME && item.startsWith('\\'))
            item.remove(0, 1);
        pattern += '^';
        if (item.endsWith('*')) {
            item.chop(1);
            pattern += item;
        } else {
            pattern += item;
            pattern += '$';
        }
        pattern += '|';
    }
    pattern.chop(1);
    // A backslash in an item stands for itself (namespaces), not for an escape.
    pattern.replace("\\", "\\\\");
    return pattern;
}

bool KMEventRuleCondListString::match(const KMEventsReport* eventsReport) const
{
    const QByteArray& value = stringValue(eventsReport);
    logMatch("KMEventRuleCondListString", value, "Match:");
    return _regexp.isValid() && _regexp.match(QString::fromUtf8(value.constData())).hasMatch();
}
