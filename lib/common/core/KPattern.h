#ifndef KPATTERN_H
#define KPATTERN_H

#include <QtCore/QRegularExpression>
#include <QtCore/QString>

/// Patterns written for QRegExp, compiled once into QRegularExpression with
/// the meaning they had there. Regular expressions keep QRegExp's rules for
/// line ends: "." takes a line end too and "$" matches only at the end of
/// the text (never before a last line end), "^" only at its start. An
/// invalid pattern gives an invalid expression; callers check isValid()
/// before matching (a match on one only warns).
class KPattern
{
public:
    /// A regular expression searched anywhere in a text.
    static QRegularExpression regularExpression(const QString& pattern, Qt::CaseSensitivity cs = Qt::CaseSensitive);
    /// A regular expression that must match the whole text.
    static QRegularExpression wholeText(const QString& pattern, Qt::CaseSensitivity cs = Qt::CaseSensitive);
    /// A shell-style wildcard ("*" any run, "?" one character, "[...]" a set,
    /// "[!...]" its complement) searched anywhere in a text, as QRegExp's
    /// wildcard mode searched it. As in the shell, "*" and "?" do not take a
    /// "/": in a path they stay within one component.
    static QRegularExpression wildcardSearch(const QString& wildcard, Qt::CaseSensitivity cs = Qt::CaseSensitive);

private:
    KPattern() = delete;
};

#endif // KPATTERN_H
