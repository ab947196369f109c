#include "KDEntityExpansion.h"

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QTextCodec>
#include <QtCore/QXmlStreamReader>

namespace
{
const qint64 MaxCharacters = KDEntityExpansion::MaxExpandedCharacters;
const qint64 MaxExpansions = KDEntityExpansion::MaxEntityExpansions;

/// What the entity references of a text stand for once expanded: characters
/// and expansions, nested ones included.
struct Expansion
{
    qint64 characters = 0;
    qint64 expansions = 0;
};

bool isOver(const Expansion& e)
{
    return e.characters > MaxCharacters || e.expansions > MaxExpansions;
}

/// The name of the entity reference whose "&" is at `at`, and in `end` the
/// position of its ";" (-1 when no reference ends there). The scan stops at
/// the first character a name cannot hold, so that a text of ampersands
/// costs one pass, not one pass per ampersand.
QString referenceAt(const QString& text, int at, int* end)
{
    for (int i = at + 1; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char(';')) {
            *end = i;
            return text.mid(at + 1, i - at - 1);
        }
        if (c == QLatin1Char('&') || c == QLatin1Char('<') || c == QLatin1Char('>') || c == QLatin1Char('"') ||
            c == QLatin1Char('\'') || c.isSpace())
            break;
    }
    *end = -1;
    return QString();
}

/// Counts, without expanding anything, what the internal entities of the
/// document expand to: from their declarations, and from each reference
/// after the document type declaration (one inside a comment or a CDATA
/// section is counted as well, which only errs on the safe side).
class EntityCount
{
public:
    explicit EntityCount(const QXmlStreamEntityDeclarations& declarations)
    {
        for (const QXmlStreamEntityDeclaration& declaration : declarations) {
            if (declaration.systemId().isEmpty() && declaration.publicId().isEmpty() &&
                declaration.notationName().isEmpty() && !_values.contains(declaration.name().toString()))
                _values.insert(declaration.name().toString(), declaration.value().toString());
        }
    }

    bool isEmpty() const { return _values.isEmpty(); }

    /// The expansion of the text from `from` on; stops counting once over a
    /// limit, with `over` set to where that happened.
    Expansion ofText(const QString& text, int from, int* over)
    {
        Expansion total;
        for (int at = text.indexOf(QLatin1Char('&'), from); at >= 0; at = text.indexOf(QLatin1Char('&'), at + 1)) {
            int end = -1;
            const QString name = referenceAt(text, at, &end);
            if (end < 0)
                continue;
            const auto found = _values.constFind(name);
            if (found == _values.constEnd())
                continue;
            add(total, ofEntity(found.key()));
            if (isOver(total)) {
                *over = at;
                break;
            }
        }
        return total;
    }

private:
    // Sums stop a little above the limits, so that nothing overflows however
    // deep the nesting.
    static void add(Expansion& to, const Expansion& e)
    {
        to.characters = qMin(to.characters + e.characters, MaxCharacters + 1);
        to.expansions = qMin(to.expansions + e.expansions, MaxExpansions + 1);
    }

    Expansion ofEntity(const QString& name)
    {
        const auto known = _expanded.constFind(name);
        if (known != _expanded.constEnd())
            return *known;
        // A reference to itself, directly or not, is refused by the stream
        // reader before any parser expands it; here it only ends the walk,
        // as too much.
        if (_visiting.contains(name))
            return {MaxCharacters + 1, MaxExpansions + 1};
        _visiting.insert(name);
        const QString value = _values.value(name);
        Expansion e;
        e.expansions = 1;
        int plain = value.size();
        for (int at = value.indexOf(QLatin1Char('&')); at >= 0; at = value.indexOf(QLatin1Char('&'), at + 1)) {
            int end = -1;
            const QString referenced = referenceAt(value, at, &end);
            if (end < 0 || !_values.contains(referenced))
                continue;
            plain -= end - at + 1;
            add(e, ofEntity(referenced));
        }
        e.characters = qMin(e.characters + plain, MaxCharacters + 1);
        _visiting.remove(name);
        _expanded.insert(name, e);
        return e;
    }

    QHash<QString, QString> _values;
    QHash<QString, Expansion> _expanded;
    QSet<QString> _visiting;
};

/// The reader stops at the document type declaration, whose entities it
/// has then read, or at the root element, before which no entity is
/// declared; `decoded` gives the whole text as the reader decoded it.
template <typename Decoded>
bool check(QXmlStreamReader& reader, Decoded decoded, QString* message, int* line, int* column)
{
    reader.setNamespaceProcessing(false);
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement)
            return true;
        if (token == QXmlStreamReader::DTD)
            break;
    }
    EntityCount entities(reader.entityDeclarations());
    if (entities.isEmpty())
        return true;
    QString text = decoded(reader);
    // The reader does not count a byte-order mark.
    if (text.startsWith(QChar(QChar::ByteOrderMark)))
        text.remove(0, 1);
    int over = -1;
    const Expansion e = entities.ofText(text, int(qMin<qint64>(reader.characterOffset(), text.size())), &over);
    if (!isOver(e))
        return true;
    const QStringRef before = text.leftRef(over);
    if (message)
        *message = QStringLiteral("Entities expand to more than %1 characters or %2 expansions in all")
                       .arg(QString::number(MaxCharacters), QString::number(MaxExpansions));
    if (line)
        *line = before.count(QLatin1Char('\n')) + 1;
    if (column)
        *column = over - before.lastIndexOf(QLatin1Char('\n'));
    return false;
}
} // namespace

bool KDEntityExpansion::bounded(const QByteArray& xml, QString* message, int* line, int* column)
{
    QXmlStreamReader reader(xml);
    // The text as the reader decoded it: from its byte-order mark, else its
    // declared encoding, else UTF-8.
    const auto decoded = [&xml](const QXmlStreamReader& read) {
        QTextCodec* declared = QTextCodec::codecForName(read.documentEncoding().toLatin1());
        QTextCodec* codec = QTextCodec::codecForUtfText(xml, declared ? declared : QTextCodec::codecForName("UTF-8"));
        return codec->toUnicode(xml);
    };
    return check(reader, decoded, message, line, column);
}

bool KDEntityExpansion::bounded(const QString& xml, QString* message, int* line, int* column)
{
    QXmlStreamReader reader(xml);
    return check(
        reader, [&xml](const QXmlStreamReader&) { return xml; }, message, line, column);
}
