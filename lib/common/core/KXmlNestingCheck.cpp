/*
 * Walks an XML text token by token with only a depth counter and stops at the first element beyond
 * the limit or the first error. The public overloads differ in the input they give the reader; the
 * private one counts and reports, and leaves the out parameters untouched for a readable text.
 */
#include "KXmlNestingCheck.h"

#include <QtCore/QXmlStreamReader>

KXmlNestingCheck::Result KXmlNestingCheck::check(const QByteArray& xml, QString* error, int* line, int* column,
                                                 int limit)
{
    QXmlStreamReader reader(xml);
    return check(reader, error, line, column, limit);
}

KXmlNestingCheck::Result KXmlNestingCheck::check(const QString& xml, QString* error, int* line, int* column, int limit)
{
    QXmlStreamReader reader(xml);
    return check(reader, error, line, column, limit);
}

QString KXmlNestingCheck::describe(const QString& error, int line)
{
    // Both values go in with one arg call, so a "%2" inside the error text is not taken for a
    // placeholder.
    return QStringLiteral("%1 (line %2)").arg(error, QString::number(line));
}

KXmlNestingCheck::Result KXmlNestingCheck::check(QXmlStreamReader& reader, QString* error, int* line, int* column,
                                                 int limit)
{
    // Prefixes are names like any other here, as for the readers behind it.
    reader.setNamespaceProcessing(false);
    int depth = 0;
    Result result = Readable;
    // atEnd() also turns true after a parse error, which hasError() then tells apart from a normal
    // end.
    while (!reader.atEnd() && result == Readable) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            // With limit 256 the 257th open element is too deep; siblings do not add up, because
            // each end element counts down.
            if (++depth > limit)
                result = TooDeep;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    if (result == Readable && reader.hasError())
        result = NotWellFormed;
    if (result == Readable)
        return result;
    if (error)
        *error = result == TooDeep ? QStringLiteral("XML elements nested deeper than %1 levels").arg(limit)
                                   : reader.errorString();
    if (line)
        *line = int(reader.lineNumber());
    if (column)
        *column = int(reader.columnNumber());
    return result;
}
