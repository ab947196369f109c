#include "KDbConfigReader.h"

#include <QtCore/QTextStream>
#include <QtXml/QDomElement>
#include <QtXml/QDomNodeList>

KDbConfigReader::KDbConfigReader() = default;

KDbConfigReader::~KDbConfigReader() = default;

KDbConfigReader* KDbConfigReader::instance()
{
    // Built once, on first use, and kept until the process ends.
    static KDbConfigReader* const s_instance = new KDbConfigReader;
    return s_instance;
}

void KDbConfigReader::parse(QTextStreamPtr_t xmlStream)
{
    if (xmlStream.isNull())
        return;
    m_doc = QDomDocument();
    const QString text = xmlStream->readAll();
    if (!m_doc.setContent(text))
        return;
    const QDomNodeList statements = m_doc.elementsByTagName(QStringLiteral("statement"));
    for (int i = 0; i < statements.count(); ++i)
        doParseStatement(statements.at(i).toElement());
}

QString KDbConfigReader::getStatement(const QString& name) const
{
    return m_statements.value(name);
}

void KDbConfigReader::doParseStatement(QDomElement e)
{
    if (e.isNull())
        return;
    // Line breaks and tabs in an attribute value read as blanks, as XML has it.
    QString sql = e.attribute(QStringLiteral("sql"));
    sql.replace(QLatin1String("\r\n"), QLatin1String(" "));
    for (QChar& c : sql) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t'))
            c = QLatin1Char(' ');
    }
    m_statements.insert(e.attribute(QStringLiteral("name")), sql);
}
