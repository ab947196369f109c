// The bound on what a descriptor's entities expand to (KDEntityExpansion),
// against a plain expansion of this target's own: the internal subset read
// with regular expressions of its productions, every reference expanded
// into text (character references in an entity's value first), stopping at
// the limits. Where the stream reader, which every reader of a descriptor
// runs before its DOM, reads the document as well-formed, both give one
// verdict and a refusal the same line; the bytes of the text in UTF-8 and
// UTF-16 (with a byte-order mark, or without one, which the stream reader
// reads as UTF-16 even where UTF-8 is declared) get the verdict of the text.
// The mutator splices in the pieces a document type declaration is made of,
// and spaces that are white space to Unicode but not to XML.
#include "KDEntityExpansion.h"

#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QVector>
#include <QtCore/QXmlStreamReader>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

extern "C" __attribute__((weak)) size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace
{
const qint64 MaxCharacters = KDEntityExpansion::MaxExpandedCharacters;
const qint64 MaxExpansions = KDEntityExpansion::MaxEntityExpansions;
const int MaxDeclarations = KDEntityExpansion::MaxDeclarations;

/// XML's white space is written out: "\s" with Unicode properties would
/// also take the spaces that the reader reads into a name.
QRegularExpression pattern(const QString& text)
{
    return QRegularExpression(text, QRegularExpression::DotMatchesEverythingOption |
                                        QRegularExpression::UseUnicodePropertiesOption);
}

/// A reference to a general or a parameter entity: its name is group 1.
const QString kName = QStringLiteral("([^&%<>\"' \\t\\r\\n;]+);");
/// The name of an element where a tag opens or an attribute list begins.
const QString kElement = QStringLiteral("([^<>/\"' \\t\\r\\n]*)");

/// The verdict of the plain expansion: refused at a position of the text.
struct Verdict
{
    bool refused = false;
    int at = -1;
};

class Plain
{
public:
    explicit Plain(const QString& text) : _text(text) {}

    Verdict judge()
    {
        const QRegularExpressionMatch head =
            pattern(QStringLiteral("^\\x{FEFF}?(?:[ \\t\\r\\n]|<\\?(?>.*?\\?>)|<!--(?>.*?-->))*"
                                   "<!DOCTYPE(?:[^\\[>\"']|\"[^\"]*\"|'[^']*')*([\\[>])"))
                .match(_text);
        if (!head.hasMatch() || head.captured(1) != QLatin1String("["))
            return Verdict();
        int at = head.capturedEnd();
        static const QRegularExpression declaration =
            pattern(QStringLiteral("\\G(?:([ \\t\\r\\n]+)|(<!--(?>.*?-->)|<\\?(?>.*?\\?>))|"
                                   "<!ENTITY[ \\t\\r\\n]*(%?)[ \\t\\r\\n]*([^ \\t\\r\\n\"'>%]*)"
                                   "[ \\t\\r\\n]*(\"[^\"]*\"|'[^']*')?"
                                   "(?:[^>\"']|\"[^\"]*\"|'[^']*')*>|<!ATTLIST((?:[^>\"']|\"[^\"]*\"|'[^']*')*)>|"
                                   "<!(?:ELEMENT|NOTATION)(?:[^>\"']|\"[^\"]*\"|'[^']*')*>|(%)") +
                    kName + QStringLiteral("|(\\]))"));
        static const QRegularExpression element = pattern(QStringLiteral("^[ \\t\\r\\n]*") + kElement);
        static const QRegularExpression attribute =
            pattern(QStringLiteral("\"([^\"]*)\"|'([^']*)'|#REQUIRED|#IMPLIED"));
        static const QRegularExpression parameterReference = pattern(QStringLiteral("%") + kName);
        struct Default
        {
            QString element;
            int at;
            QString value;
        };
        QVector<Default> defaults;
        int declarations = 0;
        for (;;) {
            const QRegularExpressionMatch m = declaration.match(_text, at);
            if (!m.hasMatch())
                return Verdict();
            if (m.capturedStart(7) >= 0)
                return Verdict{true, m.capturedStart(7)};
            at = m.capturedEnd();
            if (m.capturedStart(9) >= 0)
                break;
            if (m.capturedStart(4) >= 0 && ++declarations > MaxDeclarations)
                return Verdict{true, m.capturedStart()};
            if (m.capturedLength(5) > 0) {
                const QString value = m.captured(5).mid(1, m.capturedLength(5) - 2);
                const QRegularExpressionMatch inside = parameterReference.match(value);
                if (inside.hasMatch())
                    return Verdict{true, m.capturedStart(5) + 1 + int(inside.capturedStart())};
                const QString name = m.captured(4);
                if (m.captured(3).isEmpty() && !name.isEmpty() && !_values.contains(name))
                    _values.insert(name, replaced(value));
            } else if (m.capturedStart(6) >= 0) {
                const QRegularExpressionMatch name = element.match(m.captured(6));
                auto attributes = attribute.globalMatch(m.captured(6), name.capturedEnd());
                while (attributes.hasNext()) {
                    const QRegularExpressionMatch a = attributes.next();
                    if (++declarations > MaxDeclarations)
                        return Verdict{true, m.capturedStart(6) + a.capturedStart()};
                    const int group = a.capturedStart(1) >= 0 ? 1 : a.capturedStart(2) >= 0 ? 2 : 0;
                    if (group > 0)
                        defaults.append(
                            Default{name.captured(1), m.capturedStart(6) + a.capturedStart(group), a.captured(group)});
                }
            }
        }
        const QRegularExpressionMatch close = pattern(QStringLiteral("\\G[ \\t\\r\\n]*>")).match(_text, at);
        if (!close.hasMatch() || (_values.isEmpty() && defaults.isEmpty()))
            return Verdict();
        static const QRegularExpression reference = pattern(QStringLiteral("&") + kName);
        try {
            // A default's references are expanded where it is declared, its
            // tags being text there; its value goes to every element of its
            // list, in the content and in what entities expand to there.
            QHash<QString, Supplied> supplied;
            for (const Default& text : defaults) {
                const qint64 before = _characters;
                auto found = reference.globalMatch(text.value);
                while (found.hasNext()) {
                    const QRegularExpressionMatch r = found.next();
                    _at = text.at + r.capturedStart();
                    top(r.captured(1));
                }
                Supplied& given = supplied[text.element];
                given.characters += _characters - before + text.value.size();
                ++given.defaults;
            }
            _supplied = supplied;
            static const QRegularExpression content =
                pattern(QStringLiteral("<!--(?>.*?-->)|<!\\[CDATA\\[(?>.*?\\]\\]>)|<\\?(?>.*?\\?>)|&") + kName +
                        QStringLiteral("|<") + kElement);
            auto found = content.globalMatch(_text, close.capturedEnd());
            while (found.hasNext()) {
                const QRegularExpressionMatch r = found.next();
                _at = r.capturedStart();
                if (r.capturedStart(1) >= 0)
                    top(r.captured(1));
                else if (r.capturedStart(2) >= 0)
                    open(r.captured(2));
            }
        } catch (const Verdict& over) {
            return over;
        }
        return Verdict();
    }

private:
    /// The value with its character references replaced.
    static QString replaced(const QString& value)
    {
        static const QRegularExpression characters = pattern(QStringLiteral("&#(?:x([0-9a-fA-F]+)|([0-9]+));"));
        QString text;
        int from = 0;
        auto found = characters.globalMatch(value);
        while (found.hasNext()) {
            const QRegularExpressionMatch c = found.next();
            bool ok = false;
            const uint code = c.capturedStart(1) >= 0 ? c.captured(1).toUInt(&ok, 16) : c.captured(2).toUInt(&ok, 10);
            if (!ok || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                continue;
            text += value.midRef(from, c.capturedStart() - from);
            text += QString::fromUcs4(&code, 1);
            from = c.capturedEnd();
        }
        return text + value.midRef(from);
    }

    /// A reference outside any entity: its whole expansion is added.
    void top(const QString& name)
    {
        if (!_values.contains(name))
            return;
        _characters += expand(name).size();
        if (_characters > MaxCharacters)
            throw Verdict{true, _at};
    }

    /// An element opens in the content: the defaults of its list are added.
    void open(const QString& element)
    {
        if (element.isEmpty())
            return;
        const Supplied given = _supplied.value(element);
        _characters += given.characters;
        _expansions += given.defaults;
        if (_characters > MaxCharacters || _expansions > MaxExpansions)
            throw Verdict{true, _at};
    }

    QString expand(const QString& name)
    {
        if (++_expansions > MaxExpansions || _open.contains(name))
            throw Verdict{true, _at};
        _open.insert(name);
        static const QRegularExpression reference = pattern(QStringLiteral("&") + kName);
        const QString& value = _values[name];
        static const QRegularExpression tag = pattern(QStringLiteral("<") + kElement);
        auto tags = tag.globalMatch(value);
        while (!_supplied.isEmpty() && tags.hasNext())
            open(tags.next().captured(1));
        QString text;
        int from = 0;
        auto found = reference.globalMatch(value);
        while (found.hasNext()) {
            const QRegularExpressionMatch r = found.next();
            if (!_values.contains(r.captured(1)))
                continue;
            text += value.midRef(from, r.capturedStart() - from);
            text += expand(r.captured(1));
            from = r.capturedEnd();
            if (text.size() > MaxCharacters)
                throw Verdict{true, _at};
        }
        text += value.midRef(from);
        _open.remove(name);
        return text;
    }

    /// What the defaults of one attribute list give to one element.
    struct Supplied
    {
        qint64 characters = 0;
        qint64 defaults = 0;
    };

    const QString& _text;
    QHash<QString, QString> _values;
    QHash<QString, Supplied> _supplied;
    QSet<QString> _open;
    qint64 _characters = 0;
    qint64 _expansions = 0;
    int _at = -1;
};

bool wellFormed(const QString& text)
{
    QXmlStreamReader reader(text);
    while (!reader.atEnd())
        reader.readNext();
    return !reader.hasError();
}

int lineOf(const QString& text, int at)
{
    const int start = text.startsWith(QChar(QChar::ByteOrderMark)) ? 1 : 0;
    return text.midRef(start, at - start).count(QLatin1Char('\n')) + 1;
}

/// The encoding the text declares, as the stream reader reads it.
QString declaredEncoding(const QString& text)
{
    QXmlStreamReader reader(text);
    reader.readNext();
    return reader.documentEncoding().toString().toUpper();
}
} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed)
{
    static const char* const pieces[] = {
        "<!DOCTYPE r [\n", "]>\n", "<!ENTITY a \"", "<!ENTITY b '", "<!ENTITY % p \"", "\">\n", "'>\n", "&a;", "&b;",
        "&a;&a;&a;&a;", "%p;", "&#38;", "&#38;a;", "&#x26;b;", "<!ATTLIST r z CDATA \"&a;\">", "<!ELEMENT r ANY>",
        "<!NOTATION n SYSTEM \"a>b\">", "<!ENTITY e SYSTEM \"x\">", "<!--", "-->", "<?p ", "?>", "<![CDATA[", "]]>",
        "<r z=\"&b;\">", "</r>", "<r/>", "\n", " ", "\"", "'", ">", "<", "&", ";", "%",
        // Spaces to Unicode, not to XML: no-break, next line, ogham, em, ideographic.
        "\u00a0", "\u0085", "\u1680", "\u2003", "\u3000", "<!ENTITY a\u00a0b \"", "&a\u00a0b;",
        "<!ENTITY % p\u3000q \"", "%p\u3000q;"
    };
    std::minstd_rand random(seed);
    if (random() % 2 == 0 && LLVMFuzzerMutate)
        return LLVMFuzzerMutate(data, size, maxSize);
    const char* piece = pieces[random() % (sizeof pieces / sizeof *pieces)];
    const size_t length = std::strlen(piece);
    if (size + length > maxSize)
        return size;
    const size_t at = size ? random() % (size + 1) : 0;
    std::memmove(data + at + length, data + at, size - at);
    std::memcpy(data + at, piece, length);
    return size + length;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    int line = 0;
    const bool bounded = KDEntityExpansion::bounded(text, nullptr, &line);
    const Verdict plain = Plain(text).judge();
    if ((bounded == plain.refused || (!bounded && line != lineOf(text, plain.at))) && wellFormed(text))
        std::abort();

    // The same text as a file holds it, where it declares no other encoding.
    const QString declared = declaredEncoding(text);
    const QString utf16 = QStringLiteral("UTF-16");
    const QByteArray utf16le(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    const QByteArray encoded[] = {
        declared.isEmpty() || declared == QLatin1String("UTF-8") ? text.toUtf8() : QByteArray(),
        declared.isEmpty() || declared == utf16 ? QByteArray("\xff\xfe", 2) + utf16le : QByteArray(),
        // Without a byte-order mark the first "<" tells the stream reader,
        // which then reads UTF-16 even where UTF-8 is declared.
        text.startsWith(QLatin1Char('<')) &&
                (declared.isEmpty() || declared == utf16 || declared == QLatin1String("UTF-8"))
            ? utf16le
            : QByteArray(),
    };
    for (const QByteArray& bytes : encoded) {
        if (bytes.isEmpty())
            continue;
        int bytesLine = 0;
        if (KDEntityExpansion::bounded(bytes, nullptr, &bytesLine) != bounded || (!bounded && bytesLine != line))
            std::abort();
    }
    return 0;
}
