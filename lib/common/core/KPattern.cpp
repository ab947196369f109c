#include "KPattern.h"

namespace {

// NUL as the line end: no text here holds one, so "$" can only match at the
// end; with the dot taking every character, lines play no part, as in QRegExp.
const QLatin1String kNoLines("(*NUL)");

QRegularExpression compiled(const QString& pattern, Qt::CaseSensitivity cs)
{
    QRegularExpression::PatternOptions options = QRegularExpression::DotMatchesEverythingOption;
    if (cs == Qt::CaseInsensitive)
        options |= QRegularExpression::CaseInsensitiveOption;
    QRegularExpression expression(pattern, options);
    expression.optimize();
    return expression;
}

} // namespace

QRegularExpression KPattern::regularExpression(const QString& pattern, Qt::CaseSensitivity cs)
{
    return compiled(kNoLines + pattern, cs);
}

QRegularExpression KPattern::wholeText(const QString& pattern, Qt::CaseSensitivity cs)
{
    return compiled(kNoLines + QRegularExpression::anchoredPattern(pattern), cs);
}

QRegularExpression KPattern::wildcardSearch(const QString& wildcard, Qt::CaseSensitivity cs)
{
    // The conversion anchors the expression at both ends of the text; a
    // search drops the anchors.
    QString expression = QRegularExpression::wildcardToRegularExpression(wildcard);
    const QLatin1String head("\\A(?:"), tail(")\\z");
    if (expression.startsWith(head) && expression.endsWith(tail))
        expression = expression.mid(head.size(), expression.size() - head.size() - tail.size());
    return compiled(expression, cs);
}
