/*
 * Reads a page-cache rules file into a DOM tree and turns each "url" element into an ordered list
 * of form fields. parseRules() drives it all: it loads the text, writes the fixed fields of a
 * rule, lets addConditions() append the conditions and stores the finished list. The small helpers
 * above it translate attribute values into the words the form uses.
 */
#include "KDPageCacheRuleXmlContentHandler.h"

#include "KXmlNestingCheck.h"

#include <QtCore/QFile>
#include <QtXml/QDomDocument>

namespace {

QByteArray attr(const QDomElement& element, const char* name)
{
    return element.attribute(QLatin1String(name)).toLocal8Bit();
}

// Only the exact text "true" counts as set; a missing attribute or "True" gives FALSE.
QByteArray flag(const QDomElement& element, const char* name)
{
    return element.attribute(QLatin1String(name)) == QLatin1String("true") ? QByteArray("TRUE") : QByteArray("FALSE");
}

QByteArray matchType(const QString& value)
{
    if (value == QLatin1String("exact"))
        return "exactMatch";
    if (value == QLatin1String("regex_match"))
        return "regexMatch";
    // Any other value, a missing attribute included, falls back to the regexIMatch type.
    return "regexIMatch";
}

// Index 2 and part "type" give "conditions[2][type]".
QByteArray conditionKey(int index, const char* part)
{
    return QByteArray("conditions[") + QByteArray::number(index) + "][" + part + "]";
}

void addCondition(KDPageCacheRuleXmlContentHandler::Rule_t& rule, int index, const QByteArray& global,
                  const QByteArray& element, const QByteArray& type, const QByteArray& value)
{
    rule.append(qMakePair(conditionKey(index, "global"), global));
    rule.append(qMakePair(conditionKey(index, "element"), element));
    rule.append(qMakePair(conditionKey(index, "type"), type));
    rule.append(qMakePair(conditionKey(index, "value"), value));
}

// Writes conditionsType first and then the numbered conditions. Several AND blocks make an "or"
// rule, while one block or none makes an "and" rule.
void addConditions(KDPageCacheRuleXmlContentHandler::Rule_t& rule, const QDomElement& url)
{
    // Without such a block, item(0) is a null node and orBlock a null element, which the next
    // statement turns into an empty list.
    const QDomElement orBlock =
        url.elementsByTagName(QStringLiteral("conditions_OR_block")).item(0).toElement();
    const QDomNodeList andBlocks = orBlock.isNull() ? QDomNodeList()
                                                    : orBlock.elementsByTagName(QStringLiteral("conditions_AND_block"));
    if (andBlocks.size() <= 1) {
        rule.append(qMakePair(QByteArray("conditionsType"), QByteArray("and")));
        // A rule without conditions still sends its conditionsType, just no numbered entries.
        if (andBlocks.isEmpty())
            return;
        const QDomNodeList conditions = andBlocks.item(0).toElement().elementsByTagName(QStringLiteral("condition"));
        for (int k = 0; k < conditions.size(); ++k) {
            const QDomElement condition = conditions.item(k).toElement();
            // "_GET[id]" is sent as the superglobal and its bracketed element.
            const QString global = condition.attribute(QStringLiteral("global"));
            const int bracket = global.indexOf(QLatin1Char('['));
            const QString name = bracket < 0 ? global : global.left(bracket);
            // The element keeps its brackets: "_GET[id]" splits into "_GET" and "[id]", and "_GET"
            // alone leaves the element empty.
            const QString element = bracket < 0 ? QString() : global.mid(bracket);
            addCondition(rule, k, name.toLocal8Bit(), element.toLocal8Bit(), attr(condition, "type"),
                         attr(condition, "value"));
        }
        return;
    }
    rule.append(qMakePair(QByteArray("conditionsType"), QByteArray("or")));
    // In this form the index in the field names is the number of the AND block.
    for (int j = 0; j < andBlocks.size(); ++j) {
        const QDomElement condition =
            andBlocks.item(j).toElement().elementsByTagName(QStringLiteral("condition")).item(0).toElement();
        addCondition(rule, j, attr(condition, "global"), attr(condition, "element"), attr(condition, "type"),
                     attr(condition, "value"));
    }
}

} // namespace

KDPageCacheRuleXmlContentHandler::KDPageCacheRuleXmlContentHandler(const QString& rulesFile, qint32 appId)
    : _rulesFile(rulesFile), _appId(appId)
{
}

// Appends to the posts collected so far, so a second call on the same object would list the rules
// twice.
bool KDPageCacheRuleXmlContentHandler::parseRules()
{
    QFile file(_rulesFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // A package's file, given to the DOM only when the check lets it through.
    const QByteArray text = file.readAll();
    QDomDocument document;
    // Text that does not pass leaves the document empty. The loop below then finds no "url"
    // element, and the method returns true with no rules added.
    if (KXmlNestingCheck::check(text) == KXmlNestingCheck::Readable)
        document.setContent(text, false);

    const QDomNodeList urls = document.elementsByTagName(QStringLiteral("url"));
    for (int i = 0; i < urls.size(); ++i) {
        const QDomElement url = urls.item(i).toElement();
        Rule_t rule;
        rule.append(qMakePair(QByteArray("urlScheme"), attr(url, "schema")));
        rule.append(qMakePair(QByteArray("urlHost"), attr(url, "host")));
        rule.append(qMakePair(QByteArray("urlPath"), attr(url, "path")));
        rule.append(qMakePair(QByteArray("applicationId"), QByteArray::number(_appId)));
        // The name attribute wins; a "name" child element is read only when the attribute is
        // missing or empty.
        QByteArray name = attr(url, "name");
        if (name.isEmpty())
            name = url.firstChildElement(QStringLiteral("name")).text().toLocal8Bit();
        rule.append(qMakePair(QByteArray("name"), name));
        rule.append(qMakePair(QByteArray("matchType"), matchType(url.attribute(QStringLiteral("match_type")))));
        rule.append(qMakePair(QByteArray("lifetime"), attr(url, "lifetime")));
        rule.append(qMakePair(QByteArray("compress"), flag(url, "compress")));
        rule.append(qMakePair(QByteArray("enable"), flag(url, "enable")));
        addConditions(rule, url);
        _posts.append(rule);
    }
    return true;
}
