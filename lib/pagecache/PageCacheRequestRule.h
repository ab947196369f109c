#ifndef PAGECACHEREQUESTRULE_H
#define PAGECACHEREQUESTRULE_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"

#include <QtCore/QList>
#include <QtCore/QString>

class QTextStream;

/// One request rule as the configuration database stores it: a `url` element
/// of the rules file, with the attributes the writer needs read from it.
class PageCacheRequestRule
{
public:
    static const int PRIORITY_NONE = -1;

    static PageCacheRequestRule fromXml(const QString& xml);

    /// Sets the `id` attribute of the `url` element (a stored one is replaced).
    void setId(int id);
    /// The `priority` attribute; PRIORITY_NONE when absent, 0 when not a number.
    int getPriority() const;
    bool hasPriority() const;
    /// The `app_id` attribute; 0 when absent or not a number.
    int getAppId() const;
    const QString& getTheXml() const { return _theXml; }

    /// Every row of NCA_PAGECACHE_RULES, each with its RULE_ID as `id`.
    static QList<PageCacheRequestRule> loadAllRules(KDbConnectionPtr connection, KDebug::StreamId log);
    /// The `url` elements of all rules, highest priority first when the first
    /// rule has one. A stored text that is not one well-formed `url` element
    /// is left out with an ERROR line, so it cannot break the whole file.
    static void rulesToXmlStream(KDbConnectionPtr connection, QTextStream& stream, KDebug::StreamId log);

    static bool RulesByPriority(const PageCacheRequestRule& a, const PageCacheRequestRule& b);

private:
    QString _theXml;
};

#endif // PAGECACHEREQUESTRULE_H
