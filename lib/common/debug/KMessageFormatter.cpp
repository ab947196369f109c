/*
 * Parses an XML text once into two hash tables, by lower-cased name and by number, that hold the
 * same formats. Lookups then only read them, through the one instance kept for the process.
 */
#include "KMessageFormatter.h"

#include <QtXml/QDomDocument>

KMessageFormatter* KMessageFormatter::_messageFormatter = nullptr;

void KMessageFormatter::initFromXml(const QString& xml)
{
    if (_messageFormatter)
        return;
    auto* formatter = new KMessageFormatter;
    formatter->loadFromXml(xml);
    // Set only after loading, so getInstance gives null until the tables are filled.
    _messageFormatter = formatter;
}

const KMessageFormatter* KMessageFormatter::getInstance()
{
    return _messageFormatter;
}

void KMessageFormatter::loadFromXml(const QString& xml)
{
    // A text that does not parse leaves an empty document: nothing is loaded.
    QDomDocument doc;
    doc.setContent(xml);
    for (QDomNode group = doc.documentElement().firstChild(); !group.isNull(); group = group.nextSibling()) {
        for (QDomNode node = group.firstChild(); !node.isNull(); node = node.nextSibling()) {
            const QDomElement message = node.toElement();
            const QString format = message.attribute(QStringLiteral("format"));
            // Inserting replaces: of two messages with the same name or id, the later one in the
            // XML wins.
            _messagesByStr.insert(message.attribute(QStringLiteral("name")).toLower(), format);
            _messagesByInt.insert(message.attribute(QStringLiteral("id")).toUInt(), format);
        }
    }
}

QString KMessageFormatter::resolveMessageFormat(quint32 id) const
{
    const auto it = _messagesByInt.constFind(id);
    return it != _messagesByInt.constEnd() ? *it : QStringLiteral("Unsupported message Id: %1").arg(id);
}

QString KMessageFormatter::resolveMessageFormat(const QString& name) const
{
    // Lower-cased as the keys were on loading: "DiskFull" and "DISKFULL" both look up "diskfull".
    const auto it = _messagesByStr.constFind(name.toLower());
    return it != _messagesByStr.constEnd() ? *it : QStringLiteral("Unsupported message Id: %1").arg(name);
}
