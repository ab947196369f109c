#ifndef KDPAGECACHERULEXMLCONTENTHANDLER_H
#define KDPAGECACHERULEXMLCONTENTHANDLER_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

/// Turns a package's page-cache rules document into one list of form fields
/// per `url` element, as the GUI's page-cache save actions take them. Reads
/// the document as a tree; malformed input yields whatever the loader kept.
class KDPageCacheRuleXmlContentHandler
{
public:
    typedef QPair<QByteArray, QByteArray> RuleElement_t;
    typedef QList<RuleElement_t> Rule_t;
    typedef QList<Rule_t> RulesList_t;

    KDPageCacheRuleXmlContentHandler(const QString& rulesFile, qint32 appId);

    /// False only when the file cannot be read.
    bool parseRules();
    const RulesList_t& getPosts() const { return _posts; }

private:
    QString _rulesFile;
    qint32 _appId;
    RulesList_t _posts;
};

#endif // KDPAGECACHERULEXMLCONTENTHANDLER_H
