#ifndef ENTITYDESCRIPTORS_H
#define ENTITYDESCRIPTORS_H

// Package descriptors whose internal entities the deployment library's
// bound has to judge as the parsers expand them, for the tests of every
// reader of a descriptor (the deployment library's, the package tool's, the
// deployment daemon's): one table, each shape written in the three
// encodings a descriptor comes in (a refused one also in UTF-16 that
// declares UTF-8).

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <vector>

namespace EntityDescriptors
{
/// The bound's own words.
inline QString boundReason()
{
    return QStringLiteral("Entities expand to more than 1048576 characters or 10000 expansions in all");
}

/// Its words for a document type that declares too much.
inline QString declarationsReason()
{
    return QStringLiteral("The document type declares more than 256 entities and attributes");
}

/// Its words for a reference to a parameter entity in the document type.
inline QString parameterReason()
{
    return QStringLiteral("The document type refers to a parameter entity");
}

/// The encodings a descriptor comes in, and one it may only claim: UTF-16
/// without a byte-order mark that declares UTF-8, which the stream reader
/// reads as UTF-16 to its end before it refuses it.
enum class Encoding { Utf8, Utf16, Latin1, Utf16DeclaredUtf8 };

inline const std::vector<Encoding>& encodings()
{
    static const std::vector<Encoding> all{Encoding::Utf8, Encoding::Utf16, Encoding::Latin1};
    return all;
}

inline const char* encodingName(Encoding encoding)
{
    switch (encoding) {
    case Encoding::Utf16: return "UTF-16";
    case Encoding::Latin1: return "ISO-8859-1";
    case Encoding::Utf16DeclaredUtf8: return "UTF-16LE without a byte-order mark, declared UTF-8";
    case Encoding::Utf8: break;
    }
    return "UTF-8";
}

/// The encoding the XML declaration names.
inline const char* declaredName(Encoding encoding)
{
    return encoding == Encoding::Utf16DeclaredUtf8 ? "UTF-8" : encodingName(encoding);
}

struct Shape
{
    const char* title;
    /// The declarations of the internal subset.
    QString subset;
    /// What the name element holds.
    QString name;
    /// The text on the line where the refusal is said; null for a shape
    /// every reader takes.
    const char* refusedAt;
    /// The name as read, for a shape every reader takes.
    QString readName;
    /// Why a refused shape is refused.
    QString reason = boundReason();
};

inline const std::vector<Shape>& shapes()
{
    static const std::vector<Shape> all = [] {
        const QString b = QStringLiteral("<!ENTITY b \"") + QString(4096, QLatin1Char('x')) + QStringLiteral("\">\n");
        QString attributeLists = b;
        for (int i = 0; i < 60; ++i)
            attributeLists += QStringLiteral("<!ATTLIST resource z%1 CDATA \"").arg(i) +
                              QStringLiteral("&b;").repeated(300) + QStringLiteral("\">\n");
        // Declared, as validation wants an element of an attribute list.
        const QString element = QStringLiteral("<!ELEMENT resource ANY>\n");
        const auto entities = [](int count) {
            QString declarations;
            for (int i = 0; i < count; ++i)
                declarations += QStringLiteral("<!ENTITY e%1 \"v\">\n").arg(i);
            return declarations;
        };
        const auto attributes = [](int count) {
            QString list = QStringLiteral("<!ATTLIST resource");
            for (int i = 0; i < count; ++i)
                list += QStringLiteral(" a%1 CDATA #IMPLIED").arg(i);
            return list + QStringLiteral(">\n");
        };
        // A parameter entity that declares a general one, and its reference.
        const auto declaredThrough = [](const QString& parameter) {
            return QStringLiteral("<!ENTITY % ") + parameter + QStringLiteral(" \"<!ENTITY g '") +
                   QString(5000, QLatin1Char('x')) + QStringLiteral("'>\">\n%") + parameter + QStringLiteral(";\n");
        };
        const QString fourKilobytes =
            QStringLiteral("<!ATTLIST r z CDATA \"") + QString(4096, QLatin1Char('x')) + QStringLiteral("\">\n");
        return std::vector<Shape>{
            {"references in the defaults of attribute lists", attributeLists, QStringLiteral("shop"), "<!ATTLIST",
             QString()},
            {"a default within the bound",
             QStringLiteral("<!ENTITY v \"2.0\">\n") + element +
                 QStringLiteral("<!ATTLIST resource z CDATA \"&v;&v;\">\n"),
             QStringLiteral("shop"), nullptr, QStringLiteral("shop")},
            {"a default given to the root, which names it itself",
             QStringLiteral("<!ELEMENT package ANY>\n<!ATTLIST package version CDATA \"2.0\">\n"),
             QStringLiteral("shop"), nullptr, QStringLiteral("shop")},
            {"a default given to more elements than the bound's expansions",
             QStringLiteral("<!ATTLIST r z CDATA \"v\">\n"),
             QStringLiteral("shop") + QStringLiteral("<r/>").repeated(10001), "<name>", QString()},
            {"a default given to the elements that entities open",
             fourKilobytes + QStringLiteral("<!ENTITY e \"") + QStringLiteral("<r/>").repeated(10) +
                 QStringLiteral("\">\n"),
             QStringLiteral("shop") + QStringLiteral("&e;").repeated(30), "<name>", QString()},
            {"as many entities and attributes as may be declared", entities(255) + element + attributes(1),
             QStringLiteral("shop&e7;"), nullptr, QStringLiteral("shopv")},
            {"one declaration more", entities(200) + element + attributes(57), QStringLiteral("shop"), "<!ATTLIST",
             QString(), declarationsReason()},
            {"a parameter entity declared first under a general entity's name",
             QStringLiteral("<!ENTITY % b \"y\">\n") + b, QStringLiteral("&b;").repeated(10000), "<name>", QString()},
            {"a parameter entity that is never expanded",
             QStringLiteral("<!ENTITY % a \"&#38;a;\">\n<!ENTITY a \"\">\n"), QStringLiteral("shop&a;"), nullptr,
             QStringLiteral("shop")},
            {"a name spelt in the declared encoding",
             QStringLiteral("<!ENTITY \u00e9 \"") + QString(4000, QLatin1Char('x')) + QStringLiteral("\">\n"),
             QStringLiteral("&\u00e9;").repeated(10000), "<name>", QString()},
            {"a general entity declared by a parameter entity", declaredThrough(QStringLiteral("p")),
             QStringLiteral("shop&g;"), "%p;", QString(), parameterReason()},
            // White space outside XML's own is part of a name to the reader.
            {"a name that holds a no-break space",
             QStringLiteral("<!ENTITY a\u00a0b \"") + QString(4096, QLatin1Char('x')) + QStringLiteral("\">\n"),
             QStringLiteral("&a\u00a0b;").repeated(257), "<name>", QString()},
            {"a parameter entity whose name holds a next-line character", declaredThrough(QStringLiteral("p\u0085q")),
             QStringLiteral("shop&g;"), "%p", QString(), parameterReason()},
        };
    }();
    return all;
}

/// The encodings the shape comes in: a refused one in UTF-16 that declares
/// UTF-8 as well, which no reader takes.
inline std::vector<Encoding> encodingsOf(const Shape& shape)
{
    std::vector<Encoding> all = encodings();
    if (shape.refusedAt)
        all.push_back(Encoding::Utf16DeclaredUtf8);
    return all;
}

/// The descriptor of the shape, declaring its encoding: of the package
/// type `type` (none: an application's), with `after` behind its version.
inline QString text(const Shape& shape, Encoding encoding, const QString& type = QStringLiteral("library"),
                    const QString& after = QString())
{
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"%1\"?>\n<!DOCTYPE package [\n%2]>\n"
               "<package version=\"2.0\" xmlns=\"http://www.kovo.example/server/deployment-descriptor/1.0\">\n"
               "%3<name>%4</name>\n<version><release>1.0</release></version>%5</package>\n")
        .arg(QLatin1String(declaredName(encoding)), shape.subset,
             type.isEmpty() ? QString() : QStringLiteral("<type>%1</type>").arg(type), shape.name, after);
}

/// The same descriptor as a file holds it.
inline QByteArray bytes(const QString& text, Encoding encoding)
{
    switch (encoding) {
    case Encoding::Utf16:
        return QByteArray("\xff\xfe", 2) + QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    case Encoding::Utf16DeclaredUtf8:
        return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    case Encoding::Latin1: return text.toLatin1();
    case Encoding::Utf8: break;
    }
    return text.toUtf8();
}

/// The line of the descriptor where a shape is refused.
inline int refusedLine(const Shape& shape, const QString& text)
{
    return text.left(text.indexOf(QLatin1String(shape.refusedAt))).count(QLatin1Char('\n')) + 1;
}
} // namespace EntityDescriptors

#endif // ENTITYDESCRIPTORS_H
