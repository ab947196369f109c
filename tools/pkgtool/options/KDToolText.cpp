/*
 * Wraps help texts with a regular expression: multiLine() splits at line ends and has wordWrap()
 * cut each line into pieces.
 */
#include "KDToolText.h"

#include <QtCore/QRegularExpression>

namespace KDToolText
{
QStringList wordWrap(const QString& line, int width)
{
    // Every caller wraps to one width; the expression is kept per width.
    static QHash<int, QRegularExpression> expressions;
    // The match is greedy and leaves the blank out of the piece: at width 5, "ab cd ef" gives "ab
    // cd" and "ef".
    auto found = expressions.find(width);
    if (found == expressions.end())
        found = expressions.insert(width, QRegularExpression(QStringLiteral("(.{1,%1})( |$)").arg(width)));

    QStringList pieces;
    int position = 0;
    while (position < line.size()) {
        const QRegularExpressionMatch match = found->match(line, position);
        if (!match.hasMatch())
            break;
        pieces.append(match.captured(1));
        // Moves past the blank as well, so the next piece starts with a word.
        position = match.capturedEnd(0);
    }
    return pieces;
}

QString multiLine(const QString& text, int width, const QString& indent)
{
    QStringList lines;
    for (const QString& part : text.split(QLatin1Char('\n'))) {
        for (const QString& piece : wordWrap(part, width - indent.size()))
            lines.append(indent + piece);
    }
    return lines.join(QLatin1Char('\n'));
}
}
