#ifndef KDBCONFIGREADER_H
#define KDBCONFIGREADER_H

#include <QtCore/QMap>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtXml/QDomDocument>

class QTextStream;
class QDomElement;

typedef QSharedPointer<QTextStream> QTextStreamPtr_t;

/// The process-wide catalogue of named SQL statements. Every pool hands its
/// catalogue text over when it opens connections; all pools of the process
/// then share one name space, and a later text replaces statements of the
/// same name. Filled before threads look statements up; takes no lock.
class KDbConfigReader
{
public:
    static KDbConfigReader* instance();

    /// Reads the rest of the stream and merges its <statement name sql>
    /// elements, wherever they stand in the document. Malformed XML adds
    /// nothing; a null stream does nothing.
    void parse(QTextStreamPtr_t xmlStream);

    /// The SQL stored under the name, or an empty text.
    QString getStatement(const QString& name) const;

private:
    KDbConfigReader();
    ~KDbConfigReader();
    KDbConfigReader(const KDbConfigReader&) = delete;
    KDbConfigReader& operator=(const KDbConfigReader&) = delete;

    void doParseStatement(QDomElement e);

    QDomDocument m_doc;
    QMap<QString, QString> m_statements;
};

#endif // KDBCONFIGREADER_H
