/*
 * Flattens a rules document into form fields while the SAX reader walks it. startElement() extends
 * _prefix with the path of the element it enters, characters() stores text under that path, and
 * endElement() cuts the path back to its earlier length. When a rule closes, its collected fields
 * are encoded and appended to the list of posts.
 */
#include "KDMonitorRuleXmlContentHandler.h"

namespace {

QByteArray bracketed(const QString& part)
{
    return QStringLiteral("[%1]").arg(part).toUtf8();
}

} // namespace

KDMonitorRuleXmlContentHandler::KDMonitorRuleXmlContentHandler(qint32 appId) : _appId(appId) {}

KDMonitorRuleXmlContentHandler::~KDMonitorRuleXmlContentHandler() = default;

void KDMonitorRuleXmlContentHandler::addField(const QByteArray& key, const QString& value)
{
    _queryItems.addQueryItem(QString::fromUtf8(key), value);
}

bool KDMonitorRuleXmlContentHandler::startElement(const QString&, const QString& localName, const QString&,
                                                  const QXmlAttributes&)
{
    if (localName == QLatin1String("rules"))
        return true;
    // Each rule starts from an empty path and a fresh query. The counters are left alone here, as
    // the group elements below restart them.
    if (localName == QLatin1String("rule")) {
        _name.clear();
        _prefix.clear();
        _queryItems = KUrlQuery_t(QStringLiteral("ruleId=-1"));
        return true;
    }

    // Remembers the length before this element adds its part, for endElement() to restore. "rules"
    // and "rule" return earlier in both methods, so pushes and pops stay paired.
    _prefixSize.push(_prefix.size());
    if (localName == QLatin1String("condition")) {
        // The first condition in "ruleConditions" moves the counter from -1 to 0 and gives the
        // path "ruleConditions[0]", hence the field "ruleConditions[0][condition_id]".
        ++conditionIndex;
        _prefix += bracketed(QString::number(conditionIndex));
        addField(_prefix + "[condition_id]", QStringLiteral("-1"));
    } else if (localName == QLatin1String("trigger")) {
        ++triggerIndex;
        _prefix += bracketed(QString::number(triggerIndex));
    } else if (localName == QLatin1String("action")) {
        ++actionIndex;
        _prefix += bracketed(QString::number(actionIndex));
        addField(_prefix + "[action_id]", QStringLiteral("-1"));
    } else {
        // The three top-level groups name the form arrays themselves.
        if (localName == QLatin1String("ruleProperties") || localName == QLatin1String("ruleTriggers") ||
            localName == QLatin1String("ruleConditions"))
            _prefix += localName.toUtf8();
        else
            _prefix += bracketed(localName);

        if (localName == QLatin1String("ruleProperties")) {
            addField("ruleProperties[rule_parent_id]", QStringLiteral("-1"));
            addField("ruleProperties[creator]", QStringLiteral("2"));
            addField("ruleProperties[app_id]", QString::number(_appId));
        } else if (localName == QLatin1String("ruleConditions") || localName == QLatin1String("triggerConditions")) {
            // Conditions of a rule and of a trigger share this counter, so each group has to
            // restart it to number its own from 0.
            conditionIndex = -1;
        } else if (localName == QLatin1String("ruleTriggers")) {
            triggerIndex = -1;
        } else if (localName == QLatin1String("triggerActions")) {
            actionIndex = -1;
        } else if (localName == QLatin1String("triggerProperties")) {
            // Unlike conditions and actions, a trigger carries its id inside its properties, as in
            // "ruleTriggers[0][triggerProperties][trigger_id]".
            addField(_prefix + "[trigger_id]", QStringLiteral("-1"));
        }
    }
    return true;
}

bool KDMonitorRuleXmlContentHandler::characters(const QString& ch)
{
    // Indentation between tags also arrives as text and must not become a field.
    if (ch.trimmed().isEmpty())
        return true;
    addField(_prefix, QString::fromLocal8Bit(ch.toLocal8Bit()));
    // The name is kept apart as well, because each post pairs it with the form body.
    if (_prefix.endsWith("ruleProperties[name]"))
        _name = ch;
    return true;
}

bool KDMonitorRuleXmlContentHandler::endElement(const QString&, const QString& localName, const QString&)
{
    if (localName == QLatin1String("rules"))
        return true;
    if (localName == QLatin1String("rule")) {
        // The query encoder leaves brackets as they are; the web API client
        // expects them escaped in the body and unescapes them in the names.
        QByteArray form = _queryItems.query(QUrl::FullyEncoded).toUtf8();
        form.replace('[', "%5B").replace(']', "%5D");
        _posts.append(qMakePair(_name, form));
        return true;
    }
    if (!_prefixSize.isEmpty())
        _prefix.truncate(_prefixSize.pop());
    return true;
}
