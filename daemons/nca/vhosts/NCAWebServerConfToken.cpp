/*
 * Holds a typed token's texts in two parallel lists, raw and unquoted, which addText keeps at
 * equal length. Both constructors go through it, so one index addresses the same text in either
 * list.
 */
#include "NCAWebServerConfToken.h"

namespace
{
QString stripQuotes(const QString& text)
{
    if (!text.startsWith(QLatin1Char('"')))
        return text;
    // A quoted "a b" becomes a b, and a lone quote becomes empty. Text that does not start with a
    // quote keeps a trailing one.
    QString stripped = text.mid(1);
    if (stripped.endsWith(QLatin1Char('"')))
        stripped.chop(1);
    return stripped;
}
} // namespace

NCAWebServerConfToken::NCAWebServerConfToken(int type, const QString& text) : _type(type)
{
    addText(text);
}

NCAWebServerConfToken::NCAWebServerConfToken(int type, const QStringList& texts) : _type(type)
{
    doInitialize(type, texts);
}

NCAWebServerConfToken::~NCAWebServerConfToken() = default;

void NCAWebServerConfToken::doInitialize(int type, const QStringList& texts)
{
    _type = type;
    for (const QString& text : texts)
        addText(text);
}

void NCAWebServerConfToken::addText(const QString& text)
{
    _texts << text;
    _stripped << stripQuotes(text);
}

const QString& NCAWebServerConfToken::text(unsigned long index) const
{
    // Static because the method returns a reference, which must outlive the call.
    static const QString empty;
    return index < static_cast<unsigned long>(_texts.size()) ? _texts.at(int(index)) : empty;
}

const QString& NCAWebServerConfToken::strippedText(unsigned long index) const
{
    static const QString empty;
    return index < static_cast<unsigned long>(_stripped.size()) ? _stripped.at(int(index)) : empty;
}

std::vector<NCAWebServerConfToken> NCAWebServerConfToken::normalize(const std::vector<NCAWebServerConfToken>& tokens)
{
    std::vector<NCAWebServerConfToken> result;
    for (const NCAWebServerConfToken& token : tokens) {
        // Word a, word b, semicolon become one word token holding a and b, then the semicolon.
        // Only neighbours merge.
        if (!result.empty() && result.back()._type == token._type)
            result.back().addText(token.text(0));
        else
            result.push_back(token);
    }
    return result;
}
