/*
 * Reads request rules from the database and writes them, ordered and re-indented, into the rules
 * document. A rule stays plain XML text; its attributes are parsed out anew at each call, so
 * callers should read them once and keep the value. The nesting check comes before each parse.
 * Text that cannot be used passes through loading unchanged and is dropped only at the end, when
 * formatted() returns nothing for it.
 */
#include "PageCacheRequestRule.h"

#include "KDbConnection.h"
#include "KSafeSqlQuery.h"
#include "KXmlNestingCheck.h"

#include <QtCore/QTextStream>
#include <QtCore/QXmlStreamReader>
#include <QtCore/QXmlStreamWriter>
#include <QtXml/QDomDocument>

#include <algorithm>

namespace
{
QDomElement urlElement(const QDomDocument& doc)
{
    return doc.firstChildElement(QStringLiteral("url"));
}

/// A rule is the GUI's text: the DOM sees it only when the check lets it through.
bool readable(const QString& xml)
{
    return KXmlNestingCheck::check(xml) == KXmlNestingCheck::Readable;
}

// For text the check refuses, the document stays empty and the result is a null element, whose
// attributes read as absent; callers need no check of their own for that.
QDomElement parsedUrl(const QString& xml)
{
    QDomDocument doc;
    if (readable(xml))
        doc.setContent(xml);
    return urlElement(doc);
}

// The rule re-indented, without white-space-only tokens and without the
// declaration; empty when the text is not a single well-formed `url` element
// (or one nested too deep for the page cache's readers).
QString formatted(const QString& xml)
{
    if (!readable(xml))
        return QString();
    QString out;
    QXmlStreamReader reader(xml);
    QXmlStreamWriter writer(&out);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(4);
    // Tells the root from inner elements: only the first start tag has to be `url`, and children
    // may have other names.
    bool rootSeen = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.hasError())
            break;
        if (reader.isStartElement() && !rootSeen) {
            rootSeen = true;
            if (reader.name() != QLatin1String("url"))
                return QString();
        }
        // The declaration is left out because the rule goes inside a larger document, where a
        // second one would be an error.
        if (reader.isWhitespace() || reader.isStartDocument() || reader.isEndDocument())
            continue;
        writer.writeCurrentToken(reader);
    }
    if (reader.hasError() || !rootSeen)
        return QString();
    // Cuts what the writer put ahead of the root, such as a line break or a leading comment, so
    // the result begins with the element itself.
    const int at = out.indexOf(QLatin1String("<url"));
    return at > 0 ? out.mid(at) : out;
}
} // namespace

PageCacheRequestRule PageCacheRequestRule::fromXml(const QString& xml)
{
    PageCacheRequestRule rule;
    rule._theXml = xml;
    return rule;
}

void PageCacheRequestRule::setId(int id)
{
    QDomDocument doc;
    // Unusable text is left as it is, without an id and without an error; formatted() rejects it
    // later and the log then shows the stored text.
    if (!readable(_theXml) || !doc.setContent(_theXml))
        return;
    QDomElement url = urlElement(doc);
    if (url.isNull())
        return;
    url.setAttribute(QStringLiteral("id"), QString::number(id));
    // Writes the whole text anew from the DOM, so the stored layout is lost; formatted() indents
    // it again for the file.
    _theXml = doc.toString(1);
}

int PageCacheRequestRule::getPriority() const
{
    const QDomElement url = parsedUrl(_theXml);
    if (url.isNull() || !url.hasAttribute(QStringLiteral("priority")))
        return PRIORITY_NONE;
    return url.attribute(QStringLiteral("priority")).toInt();
}

bool PageCacheRequestRule::hasPriority() const
{
    return parsedUrl(_theXml).hasAttribute(QStringLiteral("priority"));
}

int PageCacheRequestRule::getAppId() const
{
    return parsedUrl(_theXml).attribute(QStringLiteral("app_id")).toInt();
}

QList<PageCacheRequestRule> PageCacheRequestRule::loadAllRules(KDbConnectionPtr connection, KDebug::StreamId log)
{
    KSafeSqlQuery query(connection->getDatabase(), true);
    query.prepare(QStringLiteral("select RULE_ID, APP_ID, NAME, META_XML from NCA_PAGECACHE_RULES"));
    query.execWithRetries(log, 10);
    QList<PageCacheRequestRule> rules;
    while (query.next()) {
        PageCacheRequestRule rule = fromXml(query.value(3).toString());
        // The key column wins over an `id` inside the stored XML, so a copied rule text cannot
        // bring along the id of another row.
        rule.setId(query.value(0).toInt());
        rules.append(rule);
    }
    return rules;
}

// Strictly greater, so equal priorities compare false both ways, as the standard sorts require.
// Each call parses both texts, which is costly inside a sort.
bool PageCacheRequestRule::RulesByPriority(const PageCacheRequestRule& a, const PageCacheRequestRule& b)
{
    return a.getPriority() > b.getPriority();
}

void PageCacheRequestRule::rulesToXmlStream(KDbConnectionPtr connection, QTextStream& stream, KDebug::StreamId log)
{
    const QList<PageCacheRequestRule> rules = loadAllRules(connection, log);
    // The first rule decides for the whole list: without a priority there, the database order
    // stays. With one, priorities 5, none, 9 come out as 9, 5, none, because none counts as -1.
    QList<QPair<int, PageCacheRequestRule>> ordered;
    for (const PageCacheRequestRule& rule : rules)
        ordered.append(qMakePair(rule.getPriority(), rule));
    // Priorities are read once per rule, not per comparison; equal priorities
    // keep the database's order.
    if (!rules.isEmpty() && rules.first().hasPriority())
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const QPair<int, PageCacheRequestRule>& a, const QPair<int, PageCacheRequestRule>& b) {
                             return a.first > b.first;
                         });
    for (const auto& entry : ordered) {
        const QString text = formatted(entry.second._theXml);
        // One bad rule costs only itself; put into the stream, it would make the whole document
        // fail its later parse.
        if (text.isEmpty()) {
            KLOG(log, KDebug::KERROR) << "Page cache rule left out, it is not one well-formed url element:"
                                      << entry.second._theXml;
            continue;
        }
        stream << text;
    }
    // The number counts the rules loaded, those left out above included.
    KLOG(log, KDebug::KDBG3) << "NCAPageCacheRule::rulesToXml finished reading" << rules.size() << "request rules";
}
