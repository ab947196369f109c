#include "KMPhpEventBacktrace.h"

#include <QtCore/QDataStream>
#include <QtXml/QDomElement>

namespace
{
const char kDefValue[] = "def-value";

// Attribute values are escaped so that names holding quotes, ampersands or
// angle brackets still give XML that reads back to the same frame.
QByteArray xmlEscaped(const QByteArray& value)
{
    QByteArray out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void appendAttribute(QByteArray& xml, const char* name, const QByteArray& value)
{
    xml += ' ';
    xml += name;
    xml += "=\"";
    xml += xmlEscaped(value);
    xml += '"';
}
} // namespace

void KMPhpEventBacktrace::addBacktrace(const QByteArray& fileName, quint16 line, const QByteArray& className,
                                       const QByteArray& objectName, const QByteArray& functionName, bool isStatic)
{
    append(KMPhpEventBacktraceEntry(fileName, line, className, objectName, functionName, static_cast<qint8>(size() + 1),
                                    isStatic));
}

void KMPhpEventBacktrace::toByteArray(QDataStream& stream) const
{
    stream << static_cast<qint32>(size());
    for (const KMPhpEventBacktraceEntry& entry : *this) {
        stream << entry._fileName << static_cast<qint16>(entry._line) << entry._className << entry._objectName
               << entry._functionName << entry._static;
    }
}

bool KMPhpEventBacktrace::fromByteArray(QDataStream& stream)
{
    qint32 count = 0;
    stream >> count;
    // The count is not trusted: frames are read one by one until the data ends.
    for (qint32 i = 0; i < count && stream.status() == QDataStream::Ok; ++i) {
        QByteArray fileName, className, objectName, functionName;
        quint16 line = 0;
        bool isStatic = false;
        stream >> fileName >> line >> className >> objectName >> functionName >> isStatic;
        if (stream.status() != QDataStream::Ok)
            break;
        addBacktrace(fileName, line, className, objectName, functionName, isStatic);
    }
    return stream.status() == QDataStream::Ok;
}

void KMPhpEventBacktrace::toXml(QByteArray& xml) const
{
    xml += "<backtrace>";
    for (const KMPhpEventBacktraceEntry& entry : *this) {
        xml += "<backtrace-entry";
        appendAttribute(xml, "file-name", entry._fileName);
        appendAttribute(xml, "line", QByteArray::number(entry._line));
        appendAttribute(xml, "class-name", entry._className);
        appendAttribute(xml, "object-name", entry._objectName);
        appendAttribute(xml, "function-name", entry._functionName);
        appendAttribute(xml, "static", entry._static ? "true" : "false");
        xml += "/>";
    }
    xml += "</backtrace>";
}

void KMPhpEventBacktrace::fromXml(const QDomElement& element)
{
    const QDomElement backtrace = element.elementsByTagName(QStringLiteral("backtrace")).item(0).toElement();
    if (backtrace.isNull())
        return;
    const QString defValue = QString::fromLatin1(kDefValue);
    for (QDomNode node = backtrace.firstChild(); !node.isNull(); node = node.nextSibling()) {
        // A child that is not an element reads every attribute as "def-value".
        const QDomElement frame = node.toElement();
        const quint16 line = static_cast<quint16>(frame.attribute(QStringLiteral("line"), defValue).toInt());
        addBacktrace(frame.attribute(QStringLiteral("file-name"), defValue).toLocal8Bit(), line,
                     frame.attribute(QStringLiteral("class-name"), defValue).toLocal8Bit(),
                     frame.attribute(QStringLiteral("object-name"), defValue).toLocal8Bit(),
                     frame.attribute(QStringLiteral("function-name"), defValue).toLocal8Bit(),
                     frame.attribute(QStringLiteral("static"), defValue) == QLatin1String("true"));
    }
}
