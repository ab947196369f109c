#ifndef KWILDCARDPATTERN_H
#define KWILDCARDPATTERN_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVector>

/// A wildcard pattern matched against whole texts without regard to case:
/// "*" stands for any run of characters, "?" for any one character, "[...]"
/// for one character of a set (ranges such as "a-z"; "[!...]" or "[^...]" for
/// one character outside it; a "]" right after the opening bracket belongs to
/// the set); every other character stands for itself. A "[" without its "]"
/// makes the pattern invalid, and an invalid pattern matches nothing.
///
/// Built once and matched many times, directly on the text's characters:
/// no regular expression is compiled.
class KWildcardPattern
{
public:
    KWildcardPattern() = default;
    explicit KWildcardPattern(const QString& pattern);

    bool isValid() const { return _valid; }
    /// Whether the whole text, UTF-8 bytes, matches.
    bool matches(const char* text, int size) const;
    bool matches(const QByteArray& text) const { return matches(text.constData(), text.size()); }
    bool matches(const QString& text) const;

private:
    struct Token {
        enum Kind : unsigned char { Char, AnyOne, AnyRun, Set, NotInSet } kind;
        uint c;        // Char: the character, case-folded
        int first = 0; // Set, NotInSet: its ranges in _ranges
        int count = 0;
    };
    struct Range {
        uint from, to;
    };

    template <typename Text>
    bool matchText(const Text& text) const;
    bool matchesToken(const Token& token, uint c) const;
    bool inSet(const Token& token, uint c) const;

    QVector<Token> _tokens;
    QVector<Range> _ranges;
    bool _valid = false;
};

#endif // KWILDCARDPATTERN_H
