#ifndef KXMLNESTINGCHECK_H
#define KXMLNESTINGCHECK_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

class QXmlStreamReader;

/// Reads an XML text once, without recursion, before a reader whose work
/// recurses with the nesting of the elements sees it: the DOM and the simple
/// SAX reader build and free their trees that way, so a document nested deep
/// enough (a few hundred thousand levels fit in a megabyte or two) exhausts
/// the stack. Such readers get outside text only when this check passes.
class KXmlNestingCheck
{
public:
    /// Far beyond any document this system reads or writes, far below what a
    /// thread's stack holds.
    static const int Limit = 256;

    enum Result {
        Readable,
        /// An element lies deeper than the limit.
        TooDeep,
        /// The text is not well-formed. It is not handed on either: a
        /// construct a more lenient reader accepts could hide the nesting
        /// that follows it.
        NotWellFormed,
    };

    /// `error`, `line` and `column` get the reason and where it was found
    /// ("XML elements nested deeper than 256 levels", or the reader's text)
    /// unless the text is readable. The encoding of bytes is taken from the
    /// text, as a parser of bytes does.
    static Result check(const QByteArray& xml, QString* error = nullptr, int* line = nullptr, int* column = nullptr,
                        int limit = Limit);
    /// The same for a text already decoded.
    static Result check(const QString& xml, QString* error = nullptr, int* line = nullptr, int* column = nullptr,
                        int limit = Limit);
    /// The reason and its line in one text, for a caller's message:
    /// "XML elements nested deeper than 256 levels (line 257)".
    static QString describe(const QString& error, int line);

private:
    static Result check(QXmlStreamReader& reader, QString* error, int* line, int* column, int limit);
};

#endif // KXMLNESTINGCHECK_H
