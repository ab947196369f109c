// Writes the source of kovoGlobalDeclarations() from a parameter descriptor
// document, as the parameters registry reads it on this platform.
//   kovo_global_declarations_table DESCRIPTOR.xml OUTPUT.cpp

#include "KException.h"
#include "KParametersRegistry.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <algorithm>
#include <cstdio>

namespace {

// A C++ expression for the text: null stays null; every byte outside plain
// ASCII, and the quote, the backslash and the question mark, as an octal
// escape (at most three digits, so nothing that follows joins it).
QByteArray literal(const QString& text)
{
    // Null and empty must stay distinct in the generated table, so null becomes a
    // default-constructed QString, while an empty text becomes fromUtf8 of an empty literal.
    if (text.isNull())
        return "QString()";
    QByteArray out = "QString::fromUtf8(\"";
    for (const char c : text.toUtf8()) {
        // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and
        // would print as a long octal number.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\' || c == '?') {
            // An escape needs five bytes with its zero byte. The letter é, bytes C3 A9 in UTF-8,
            // becomes \303\251.
            char escape[8];
            snprintf(escape, sizeof escape, "\\%03o", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\")";
}

} // namespace

// Exits with 2 for a wrong argument count, 1 when reading, parsing or writing fails, and 0 on
// success.
int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s DESCRIPTOR.xml OUTPUT.cpp\n", argv[0]);
        return 2;
    }
    QFile document(QString::fromLocal8Bit(argv[1]));
    if (!document.open(QIODevice::ReadOnly)) {
        fprintf(stderr, "%s: %s\n", argv[1], qPrintable(document.errorString()));
        return 1;
    }
    // Just the file name enters the output, so the same document gives the same source from
    // whatever directory it is read.
    QByteArray source = "// Made from " + QFile::encodeName(QFileInfo(document.fileName()).fileName()) +
                        " when the library was built; not to be edited.\n"
                        "#include \"kovo_global_declarations.h\"\n\n"
                        "QList<KParameterDescriptor> kovoGlobalDeclarations()\n{\n"
                        "    QList<KParameterDescriptor> declarations;\n";
    try {
        const KParametersRegistry registry(QString::fromUtf8(document.readAll()));
        QList<KParameterDescriptor> declarations = registry.getParametersHash().values();
        // A hash gives its values in no fixed order; sorting by name keeps the generated source
        // the same from one build to the next.
        std::sort(declarations.begin(), declarations.end(),
                  [](const KParameterDescriptor& a, const KParameterDescriptor& b) { return a.name() < b.name(); });
        for (const KParameterDescriptor& d : declarations) {
            // Each declaration gets a block of its own, so the variable name d can be used again.
            // The type is written as its number and cast back.
            source += "    {\n        KParameterDescriptor d(QVariant::Type(" + QByteArray::number(int(d.type())) + "), " +
                      literal(d.name()) + ", " + literal(d.defaultValue()) + ");\n";
            source += "        d.setRange(" + literal(d.rangeMinimum()) + ", " + literal(d.rangeMaximum()) + ");\n";
            QByteArrayList allowed;
            for (const QString& value : d.allowedValues())
                allowed << literal(value);
            // A parameter without allowed values gets an empty QStringList.
            source += "        d.setAllowedValues(QStringList{" + allowed.join(", ") + "});\n";
            source += "        declarations << d;\n    }\n";
        }
    } catch (const KException& e) {
        fprintf(stderr, "%s: %s\n", argv[1], e.what());
        return 1;
    }
    source += "    return declarations;\n}\n";
    // The output is opened once the whole source stands in memory, so a document that cannot be
    // opened or raises a KException leaves an existing output as it was.
    QFile output(QString::fromLocal8Bit(argv[2]));
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate) || output.write(source) != source.size()) {
        fprintf(stderr, "%s: %s\n", argv[2], qPrintable(output.errorString()));
        return 1;
    }
    return 0;
}
