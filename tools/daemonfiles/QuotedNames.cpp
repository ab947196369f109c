/*
 * Turns raw name bytes into text for messages and for SQL. Both quoting functions go byte by byte
 * without regard to encoding: a UTF-8 letter leaves bashQuoted as octal escapes but passes through
 * sqlQuoted unchanged. movedAsideLine builds its list of names from bashQuoted's output, through
 * joinedQuoted.
 */
#include "QuotedNames.h"

namespace DaemonFiles
{
namespace
{
bool printable(char byte)
{
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second.
    return byte >= 0x20 && byte < 0x7f;
}

QByteArray joinedQuoted(const QList<QByteArray>& names, int count)
{
    QByteArray text;
    for (int i = 0; i < count && i < names.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += bashQuoted(names.at(i));
    }
    return text;
}
} // namespace

QByteArray bashQuoted(const QByteArray& name)
{
    // An empty name stays plain and comes out as two single quotes.
    bool plain = true;
    for (const char byte : name)
        plain = plain && printable(byte);
    // bash writes a lone quote without the quotes around it.
    if (name == "'")
        return "\\'";
    if (plain)
        return '\'' + QByteArray(name).replace('\'', "'\\''") + '\'';
    QByteArray quoted = "$'";
    for (const char byte : name) {
        switch (byte) {
        case '\033': quoted += "\\E"; break;
        case '\a': quoted += "\\a"; break;
        case '\b': quoted += "\\b"; break;
        case '\f': quoted += "\\f"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        case '\v': quoted += "\\v"; break;
        case '\\': quoted += "\\\\"; break;
        case '\'': quoted += "\\'"; break;
        default:
            if (printable(byte)) {
                quoted += byte;
            } else {
                // Three digits are written even for small codes, so a digit that follows is not
                // taken into the escape: 0xc3 gives \303, and 0x01 before a '2' gives \0012.
                const uchar code = uchar(byte);
                quoted += '\\';
                quoted += char('0' + ((code >> 6) & 7));
                quoted += char('0' + ((code >> 3) & 7));
                quoted += char('0' + (code & 7));
            }
        }
    }
    return quoted + '\'';
}

QByteArray movedAsideLine(const QByteArray& dir, const QByteArray& aside, const QList<QByteArray>& names,
                          const QByteArray& list)
{
    QByteArray line = "moved aside from " + dir + " into " + aside +
                      " (only root may read it), as no database of the installation: ";
    // Ten names are all shown; with eleven the line gives the number 11 and the first ten.
    if (names.size() <= NamesShown)
        line += joinedQuoted(names, names.size());
    else
        line += QByteArray::number(names.size()) + " names, the first " + joinedQuoted(names, NamesShown) +
                (list.isEmpty() ? QByteArray(" (no list of them all could be written there)")
                                : " (all of them, one a line, in " + aside + '/' + list + ')');
    return line + "; look at them there, and remove " + aside + " once nothing in it is wanted";
}

QByteArray sqlQuoted(const QByteArray& name)
{
    QByteArray quoted = "\"";
    // The name a"b becomes "a""b".
    for (const char byte : name)
        quoted += byte == '"' ? QByteArray("\"\"") : QByteArray(1, byte);
    return quoted + '"';
}
} // namespace DaemonFiles
