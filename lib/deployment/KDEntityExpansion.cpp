#include "KDEntityExpansion.h"

#include <QtCore/QHash>
#include <QtCore/QTextCodec>
#include <QtCore/QVector>
#include <QtCore/QXmlStreamReader>

namespace
{
const qint64 MaxCharacters = KDEntityExpansion::MaxExpandedCharacters;
const qint64 MaxExpansions = KDEntityExpansion::MaxEntityExpansions;

/// What an entity reference stands for once expanded: characters and
/// expansions, nested ones included.
struct Expansion
{
    qint64 characters = 0;
    qint64 expansions = 0;
};

/// What a reference to itself, directly or not, stands for. No parser
/// expands one (each refuses it); here it ends the walk as too much.
const Expansion Endless{MaxCharacters + 1, MaxExpansions + 1};

/// White space as XML has it. The stream reader takes every other
/// character (a no-break space, an ideographic space) into the name it
/// reads, and so must the count, or a name that holds one goes uncounted.
bool isXmlSpace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

bool isOver(const Expansion& e)
{
    return e.characters > MaxCharacters || e.expansions > MaxExpansions;
}

/// Sums stop a little above the limits, so that nothing overflows however
/// deep the nesting.
void add(Expansion& to, const Expansion& e)
{
    to.characters = qMin(to.characters + e.characters, MaxCharacters + 1);
    to.expansions = qMin(to.expansions + e.expansions, MaxExpansions + 1);
}

/// The name of the reference whose "&" or "%" is at `at`, and in `end` the
/// position of its ";" (-1 when no reference ends there). The scan stops at
/// the first character a name cannot hold, so that a text of ampersands
/// costs one pass, not one pass per ampersand.
QStringRef referenceAt(const QString& text, int at, int* end)
{
    for (int i = at + 1; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char(';')) {
            if (i == at + 1)
                break;
            *end = i;
            return text.midRef(at + 1, i - at - 1);
        }
        if (c == QLatin1Char('&') || c == QLatin1Char('%') || c == QLatin1Char('<') || c == QLatin1Char('>') ||
            c == QLatin1Char('"') || c == QLatin1Char('\'') || isXmlSpace(c))
            break;
    }
    *end = -1;
    return QStringRef();
}

/// The element name that begins at `at`: up to a space, a quote or a
/// character of markup.
QString nameAt(const QString& text, int at)
{
    int end = at;
    while (end < text.size()) {
        const QChar c = text.at(end);
        if (isXmlSpace(c) || c == QLatin1Char('>') || c == QLatin1Char('/') || c == QLatin1Char('<') ||
            c == QLatin1Char('"') || c == QLatin1Char('\''))
            break;
        ++end;
    }
    return text.mid(at, end - at);
}

/// An entity's replacement text: its literal value with the character
/// references replaced, as a parser does when it reads the declaration
/// ("&#38;a;" becomes a reference to "a"). General-entity references stay,
/// to be expanded where the entity is.
QString replacementText(const QString& value)
{
    QString text;
    text.reserve(value.size());
    for (int i = 0; i < value.size(); ++i) {
        if (value.at(i) == QLatin1Char('&') && value.midRef(i + 1, 1) == QLatin1String("#")) {
            int end = -1;
            const QStringRef reference = referenceAt(value, i, &end);
            bool ok = false;
            const uint code = reference.startsWith(QLatin1String("#x")) ? reference.mid(2).toUInt(&ok, 16)
                                                                        : reference.mid(1).toUInt(&ok, 10);
            if (end >= 0 && ok && code > 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
                text += QString::fromUcs4(&code, 1);
                i = end;
                continue;
            }
        }
        text += value.at(i);
    }
    return text;
}

/// One reading of a document: its internal subset, then what every
/// reference to a general entity and every default of an attribute list
/// stands for, in document order.
class Count
{
public:
    explicit Count(const QString& text) : _text(text) {}

    /// False, with `over` at the place refused, when the entities go beyond
    /// the limits, the subset refers to a parameter entity or it declares
    /// too many entities and attributes (then `tooManyDeclarations`).
    bool bounded(int* over)
    {
        int at = _text.startsWith(QChar(QChar::ByteOrderMark)) ? 1 : 0;
        for (;;) {
            at = skipSpace(at);
            if (startsWith(at, "<?"))
                at = after(at + 2, "?>");
            else if (startsWith(at, "<!--"))
                at = after(at + 4, "-->");
            else
                break;
            if (at < 0)
                return true;
        }
        if (!startsWith(at, "<!DOCTYPE"))
            return true;
        // The root's name and an external identifier, whose literals may
        // hold "[" and ">".
        for (at += 9; at < _text.size() && _text.at(at) != QLatin1Char('[') && _text.at(at) != QLatin1Char('>');) {
            at = isQuote(_text.at(at)) ? afterLiteral(at) : at + 1;
            if (at < 0)
                return true;
        }
        if (at >= _text.size())
            return true;
        if (_text.at(at) == QLatin1Char('[')) {
            ++at;
            switch (readSubset(at, over)) {
            case Refused: return false;
            case Unreadable: return true;
            case Read: break;
            }
            at = skipSpace(at);
            if (at >= _text.size() || _text.at(at) != QLatin1Char('>'))
                return true;
        }
        if (_entities.isEmpty() && _defaults.isEmpty())
            return true;
        // A default's references are expanded once, where it is declared;
        // its value is then given to every element of its list that does
        // not name the attribute itself (counted as if none did).
        Expansion total;
        QHash<QString, Expansion> supplied;
        for (const Default& literal : _defaults) {
            const qint64 before = total.characters;
            if (!countReferences(literal.from, literal.to, false, total, over))
                return false;
            add(supplied[literal.element], Expansion{total.characters - before + literal.to - literal.from, 1});
        }
        // In a default an entity's tags are text; in the content they open
        // elements, which take defaults: the entities are counted anew.
        _supplied = supplied;
        if (!_supplied.isEmpty()) {
            for (Entity& entity : _entities)
                entity.state = Entity::Unseen;
        }
        return countReferences(at + 1, _text.size(), true, total, over);
    }

    bool tooManyDeclarations() const { return _declarations > KDEntityExpansion::MaxDeclarations; }
    bool refersToParameterEntity() const { return _parameterReference; }

private:
    enum Outcome { Read, Unreadable, Refused };

    struct Entity
    {
        enum State { Unseen, Visiting, Counted };
        QString text;
        State state = Unseen;
        Expansion expansion;
    };

    /// The literal of an attribute's default, as [from, to) in the text,
    /// and the element whose list declares it.
    struct Default
    {
        QString element;
        int from;
        int to;
    };

    static bool isQuote(QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\''); }

    bool startsWith(int at, const char* text) const { return _text.midRef(at).startsWith(QLatin1String(text)); }

    int skipSpace(int at) const
    {
        while (at < _text.size() && isXmlSpace(_text.at(at)))
            ++at;
        return at;
    }

    /// The position after the first `end` from `from`; -1 when there is none.
    int after(int from, const char* end) const
    {
        const QLatin1String mark(end);
        const int found = _text.indexOf(mark, from);
        return found < 0 ? -1 : found + mark.size();
    }

    /// The position after the literal whose opening quote is at `at`.
    int afterLiteral(int at) const
    {
        const int close = _text.indexOf(_text.at(at), at + 1);
        return close < 0 ? -1 : close + 1;
    }

    /// The position after the ">" that ends the declaration, quoted
    /// literals passed over.
    int afterDeclaration(int at) const
    {
        while (at < _text.size()) {
            const QChar c = _text.at(at);
            if (c == QLatin1Char('>'))
                return at + 1;
            at = isQuote(c) ? afterLiteral(at) : at + 1;
            if (at < 0)
                return -1;
        }
        return -1;
    }

    /// Counts one more declared entity or attribute; false, with `over` at
    /// `at`, beyond the limit. The parsers compare every entity with every
    /// other, and every element with every attribute declared.
    bool declare(int at, int* over)
    {
        if (++_declarations <= KDEntityExpansion::MaxDeclarations)
            return true;
        *over = at;
        return false;
    }

    /// The markup declarations up to the "]" that ends the subset; `at`
    /// then lies after it. A subset this reading cannot follow is one no
    /// parser reads either.
    Outcome readSubset(int& at, int* over)
    {
        for (;;) {
            at = skipSpace(at);
            if (at >= _text.size())
                return Unreadable;
            if (_text.at(at) == QLatin1Char(']')) {
                ++at;
                return Read;
            }
            if (_text.at(at) == QLatin1Char('%')) {
                int end = -1;
                referenceAt(_text, at, &end);
                if (end < 0)
                    return Unreadable;
                *over = at;
                _parameterReference = true;
                return Refused;
            }
            if (startsWith(at, "<!--")) {
                at = after(at + 4, "-->");
            } else if (startsWith(at, "<?")) {
                at = after(at + 2, "?>");
            } else if (startsWith(at, "<!ENTITY")) {
                const Outcome outcome = readEntity(at, over);
                if (outcome != Read)
                    return outcome;
            } else if (startsWith(at, "<!ATTLIST")) {
                const Outcome outcome = readAttributeList(at, over);
                if (outcome != Read)
                    return outcome;
            } else if (startsWith(at, "<!ELEMENT") || startsWith(at, "<!NOTATION")) {
                at = afterDeclaration(at + 2);
            } else {
                return Unreadable;
            }
            if (at < 0)
                return Unreadable;
        }
    }

    /// One entity declaration; the first of a general entity's name is the
    /// one that holds. A parameter entity is only looked at for references
    /// to others in its value.
    Outcome readEntity(int& at, int* over)
    {
        if (!declare(at, over))
            return Refused;
        at = skipSpace(at + 8);
        bool parameter = false;
        if (at < _text.size() && _text.at(at) == QLatin1Char('%')) {
            parameter = true;
            at = skipSpace(at + 1);
        }
        const int nameStart = at;
        while (at < _text.size() && !isXmlSpace(_text.at(at)) && !isQuote(_text.at(at)) &&
               _text.at(at) != QLatin1Char('>') && _text.at(at) != QLatin1Char('%'))
            ++at;
        const QString name = _text.mid(nameStart, at - nameStart);
        at = skipSpace(at);
        if (at < _text.size() && isQuote(_text.at(at))) {
            const int end = afterLiteral(at);
            if (end < 0)
                return Unreadable;
            const QString value = _text.mid(at + 1, end - at - 2);
            for (int percent = value.indexOf(QLatin1Char('%')); percent >= 0;
                 percent = value.indexOf(QLatin1Char('%'), percent + 1)) {
                int referenceEnd = -1;
                referenceAt(value, percent, &referenceEnd);
                if (referenceEnd >= 0) {
                    *over = at + 1 + percent;
                    _parameterReference = true;
                    return Refused;
                }
            }
            if (!parameter && !name.isEmpty() && !_general.contains(name)) {
                _general.insert(name, _entities.size());
                Entity entity;
                entity.text = replacementText(value);
                _entities.append(entity);
            }
            at = end;
        }
        // An external identifier or a notation: nothing that expands here.
        at = afterDeclaration(at);
        return at < 0 ? Unreadable : Read;
    }

    /// One attribute-list declaration. Each attribute's default is
    /// "#REQUIRED", "#IMPLIED" or a literal (after "#FIXED" or not), which
    /// the parsers expand where they read it.
    Outcome readAttributeList(int& at, int* over)
    {
        at = skipSpace(at + 9);
        const QString element = nameAt(_text, at);
        at += element.size();
        while (at < _text.size()) {
            const QChar c = _text.at(at);
            if (c == QLatin1Char('>')) {
                ++at;
                return Read;
            }
            if (isQuote(c)) {
                const int end = afterLiteral(at);
                if (end < 0)
                    return Unreadable;
                if (!declare(at, over))
                    return Refused;
                _defaults.append(Default{element, at + 1, end - 1});
                at = end;
                continue;
            }
            if ((startsWith(at, "#REQUIRED") || startsWith(at, "#IMPLIED")) && !declare(at, over))
                return Refused;
            ++at;
        }
        return Unreadable;
    }

    /// What the defaults of the attribute list of `element` give to one
    /// element of that name.
    Expansion defaultsOf(const QString& element) const
    {
        return element.isEmpty() ? Expansion() : _supplied.value(element);
    }

    /// What the defaults give to the elements whose tags `text` opens.
    Expansion defaultsIn(const QString& text) const
    {
        Expansion sum;
        if (_supplied.isEmpty())
            return sum;
        for (int at = text.indexOf(QLatin1Char('<')); at >= 0; at = text.indexOf(QLatin1Char('<'), at + 1))
            add(sum, defaultsOf(nameAt(text, at + 1)));
        return sum;
    }

    /// Adds what each reference to a general entity in [from, to) stands
    /// for to `total`, and in content what the defaults given to each
    /// element stand for; false, with `over` at the reference or tag, once
    /// that goes beyond a limit. In content, comments, CDATA sections and
    /// processing instructions expand nothing.
    bool countReferences(int from, int to, bool content, Expansion& total, int* over)
    {
        // Searched within the range only: a text of many short literals
        // costs one pass.
        const QStringRef range = _text.midRef(from, to - from);
        const auto next = [&](QChar c, int at) {
            const int found = range.indexOf(c, at - from);
            return found < 0 ? -1 : from + found;
        };
        int markup = content ? next(QLatin1Char('<'), from) : -1;
        for (int at = next(QLatin1Char('&'), from); at >= 0 || (markup >= 0 && !_supplied.isEmpty());) {
            if (markup >= 0 && (at < 0 || markup < at)) {
                int skip = markup + 1;
                if (startsWith(markup, "<!--")) {
                    skip = after(markup + 4, "-->");
                } else if (startsWith(markup, "<![CDATA[")) {
                    skip = after(markup + 9, "]]>");
                } else if (startsWith(markup, "<?")) {
                    skip = after(markup + 2, "?>");
                } else if (!_supplied.isEmpty()) {
                    add(total, defaultsOf(nameAt(_text, markup + 1)));
                    if (isOver(total)) {
                        *over = markup;
                        return false;
                    }
                }
                // What follows an unclosed one is no parser's content.
                if (skip < 0)
                    return true;
                markup = next(QLatin1Char('<'), skip);
                if (at >= 0 && at < skip)
                    at = next(QLatin1Char('&'), skip);
                continue;
            }
            int end = -1;
            const QStringRef name = referenceAt(_text, at, &end);
            if (end >= 0) {
                const auto found = _general.constFind(name.toString());
                if (found != _general.constEnd()) {
                    add(total, ofEntity(*found));
                    if (isOver(total)) {
                        *over = at;
                        return false;
                    }
                }
            }
            at = next(QLatin1Char('&'), at + 1);
        }
        return true;
    }

    /// What one reference to the entity stands for. Each entity is counted
    /// once, walking its references with a stack of its own, so that
    /// neither the time nor the native stack grows with the nesting.
    Expansion ofEntity(int id)
    {
        if (_entities[id].state == Entity::Counted)
            return _entities[id].expansion;
        struct Frame
        {
            int id;
            int at;
            Expansion sum;
            qint64 plain;
        };
        QVector<Frame> stack;
        const auto enter = [&](int entity) {
            _entities[entity].state = Entity::Visiting;
            Expansion own{0, 1};
            add(own, defaultsIn(_entities[entity].text));
            stack.append(Frame{entity, 0, own, _entities[entity].text.size()});
        };
        enter(id);
        Expansion result;
        while (!stack.isEmpty()) {
            Frame& frame = stack.last();
            const QString& text = _entities[frame.id].text;
            const int at = isOver(frame.sum) ? -1 : text.indexOf(QLatin1Char('&'), frame.at);
            if (at < 0) {
                Expansion counted = frame.sum;
                counted.characters = qMin(counted.characters + frame.plain, MaxCharacters + 1);
                _entities[frame.id].expansion = counted;
                _entities[frame.id].state = Entity::Counted;
                stack.removeLast();
                if (stack.isEmpty())
                    result = counted;
                else
                    add(stack.last().sum, counted);
                continue;
            }
            int end = -1;
            const QStringRef name = referenceAt(text, at, &end);
            frame.at = end < 0 ? at + 1 : end + 1;
            const auto found = end < 0 ? _general.constEnd() : _general.constFind(name.toString());
            if (found == _general.constEnd())
                continue;
            frame.plain -= end - at + 1;
            const Entity& referenced = _entities[*found];
            if (referenced.state == Entity::Counted)
                add(frame.sum, referenced.expansion);
            else if (referenced.state == Entity::Visiting)
                add(frame.sum, Endless);
            else
                enter(*found);
        }
        return result;
    }

    const QString& _text;
    QHash<QString, int> _general;
    QVector<Entity> _entities;
    QVector<Default> _defaults;
    /// What the defaults of the attribute lists give to one element of each
    /// name.
    QHash<QString, Expansion> _supplied;
    /// Entities and attributes.
    int _declarations = 0;
    bool _parameterReference = false;
};

/// The text as the stream reader decodes bytes: in the encoding a
/// byte-order mark or the way the first "<" is written gives, whatever the
/// XML declaration says (one that declares UTF-8 in UTF-16 is read to its
/// end, every reference expanded, before it is refused); where neither
/// tells, in the declared encoding, else UTF-8.
QString decoded(const QByteArray& xml)
{
    QTextCodec* codec = QTextCodec::codecForUtfText(xml, nullptr);
    if (!codec) {
        const QByteArray start = xml.left(4);
        if (start == QByteArray("<\0\0\0", 4))
            codec = QTextCodec::codecForMib(1019);
        else if (start == QByteArray("\0\0\0<", 4))
            codec = QTextCodec::codecForMib(1018);
        else if (start.startsWith(QByteArray("<\0", 2)))
            codec = QTextCodec::codecForMib(1014);
        else if (start.startsWith(QByteArray("\0<", 2)))
            codec = QTextCodec::codecForMib(1013);
    }
    if (!codec) {
        QXmlStreamReader reader(xml);
        // The declaration is the first token's: later, the reader says nothing.
        reader.readNext();
        codec = QTextCodec::codecForName(reader.documentEncoding().toLatin1());
    }
    if (!codec)
        codec = QTextCodec::codecForMib(106);
    return codec->toUnicode(xml);
}
} // namespace

bool KDEntityExpansion::bounded(const QByteArray& xml, QString* message, int* line, int* column)
{
    return bounded(decoded(xml), message, line, column);
}

bool KDEntityExpansion::bounded(const QString& xml, QString* message, int* line, int* column)
{
    int over = -1;
    Count count(xml);
    if (count.bounded(&over))
        return true;
    if (message && count.tooManyDeclarations())
        *message = QStringLiteral("The document type declares more than %1 entities and attributes")
                       .arg(QString::number(MaxDeclarations));
    else if (message && count.refersToParameterEntity())
        *message = QStringLiteral("The document type refers to a parameter entity");
    else if (message)
        *message = QStringLiteral("Entities expand to more than %1 characters or %2 expansions in all")
                       .arg(QString::number(MaxCharacters), QString::number(MaxExpansions));
    // Lines and columns as the reader counts them, without a byte-order mark.
    const int start = xml.startsWith(QChar(QChar::ByteOrderMark)) ? 1 : 0;
    const QStringRef before = xml.midRef(start, over - start);
    if (line)
        *line = before.count(QLatin1Char('\n')) + 1;
    if (column)
        *column = before.size() - before.lastIndexOf(QLatin1Char('\n'));
    return false;
}
