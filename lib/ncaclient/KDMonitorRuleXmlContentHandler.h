#ifndef KDMONITORRULEXMLCONTENTHANDLER_H
#define KDMONITORRULEXMLCONTENTHANDLER_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QStack>
#include <QtCore/QString>
#include <QtCore/QUrlQuery>
#include <QtXml/QXmlDefaultHandler>

typedef QUrlQuery KUrlQuery_t;

/// Turns a package's monitor-rules document into one form body per rule, the
/// nested parts named by bracketed paths the way the GUI's web API reads a
/// posted array. Ids the GUI assigns are sent as -1. Accepts any element
/// sequence: the SAX reader reports malformed input.
class KDMonitorRuleXmlContentHandler : public QXmlDefaultHandler
{
public:
    /// (rule name, form body) in document order.
    typedef QList<QPair<QString, QByteArray>> RulesList_t;

    explicit KDMonitorRuleXmlContentHandler(qint32 appId);
    ~KDMonitorRuleXmlContentHandler() override;

    bool startElement(const QString& namespaceURI, const QString& localName, const QString& qName,
                      const QXmlAttributes& atts) override;
    bool endElement(const QString& namespaceURI, const QString& localName, const QString& qName) override;
    bool characters(const QString& ch) override;

    const RulesList_t& getPosts() const { return _posts; }

private:
    void addField(const QByteArray& key, const QString& value);

    qint32 _appId;
    KUrlQuery_t _queryItems;
    QByteArray _prefix;
    qint32 triggerIndex = -1;
    qint32 conditionIndex = -1;
    qint32 actionIndex = -1;
    QStack<qint32> _prefixSize;
    RulesList_t _posts;
    QString _name;
};

#endif // KDMONITORRULEXMLCONTENTHANDLER_H
