#include "KBlackListFilter.h"

#include "KBlackListFile.h"

#include <QtCore/QVarLengthArray>
#include <QtCore/QVector>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <string.h> // memmem

bool KBlackListFilter::_isEnabled = false;
QSet<QByteArray> KBlackListFilter::_blacklistFunctions;
QList<QByteArray> KBlackListFilter::_blacklistFunctionsWildcard;
QList<QByteArray> KBlackListFilter::_blacklistRegex;
QList<QRegExp> KBlackListFilter::_compiledRegex;
QList<QByteArray> KBlackListFilter::_requiredLiterals;
KBlackListFilter::RecentMatch KBlackListFilter::_recentMatches[KBlackListFilter::RecentMatchCount];
QString KBlackListFilter::_errmsg;

namespace
{
/// A text decoded from UTF-8 with the byte offset of each of its UTF-16 code
/// units, so that a match maps back to exactly the bytes of its characters. A
/// byte that starts no valid sequence stands for itself as U+FFFD.
struct DecodedText
{
    QString text;
    QVector<int> byteOffset; // one per code unit, plus the end

    explicit DecodedText(const QByteArray& bytes)
    {
        const int size = bytes.size();
        const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.constData());
        text.reserve(size);
        byteOffset.reserve(size + 1);
        int i = 0;
        while (i < size) {
            const int start = i;
            uint code = 0;
            int length = sequenceLength(data, size, i, code);
            if (length == 0) {
                code = 0xfffd;
                length = 1;
            }
            i += length;
            if (code > 0xffff) {
                text.append(QChar(QChar::highSurrogate(code)));
                byteOffset.append(start);
                text.append(QChar(QChar::lowSurrogate(code)));
                byteOffset.append(start);
            } else {
                text.append(QChar(ushort(code)));
                byteOffset.append(start);
            }
        }
        byteOffset.append(size);
    }

    /// The length of the valid UTF-8 sequence at `i` with its code point, or 0.
    static int sequenceLength(const unsigned char* data, int size, int i, uint& code)
    {
        const unsigned char first = data[i];
        int length;
        uint minimum;
        if (first < 0x80) {
            code = first;
            return 1;
        } else if ((first & 0xe0) == 0xc0) {
            length = 2;
            code = first & 0x1f;
            minimum = 0x80;
        } else if ((first & 0xf0) == 0xe0) {
            length = 3;
            code = first & 0x0f;
            minimum = 0x800;
        } else if ((first & 0xf8) == 0xf0) {
            length = 4;
            code = first & 0x07;
            minimum = 0x10000;
        } else {
            return 0;
        }
        if (i + length > size)
            return 0;
        for (int k = 1; k < length; ++k) {
            if ((data[i + k] & 0xc0) != 0x80)
                return 0;
            code = (code << 6) | (data[i + k] & 0x3f);
        }
        if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return 0;
        return length;
    }
};

/// A run of plain ASCII characters that every match of `pattern` contains,
/// the longest one found; empty when none is certain. Only the plainest
/// forms are read: a pattern with an alternative at its top level gives
/// none, groups and classes are skipped whole, and an escape, a dot or an
/// anchor ends a run. A text without the run cannot match the expression,
/// which is then not searched at all.
QByteArray requiredLiteral(const QString& pattern)
{
    QByteArray best;
    QByteArray run;
    const auto endRun = [&] {
        if (run.size() > best.size())
            best = run;
        run.clear();
    };
    const int n = pattern.size();
    for (int i = 0; i < n; ++i) {
        const ushort c = pattern.at(i).unicode();
        switch (c) {
        case '|':
            return QByteArray();
        case '\\':
            ++i; // the escaped character goes with it
            endRun();
            break;
        case '(': {
            int depth = 1;
            bool inClass = false;
            for (++i; i < n && depth > 0; ++i) {
                const ushort g = pattern.at(i).unicode();
                if (g == '\\')
                    ++i;
                else if (inClass)
                    inClass = g != ']';
                else if (g == '[')
                    inClass = true;
                else if (g == '(')
                    ++depth;
                else if (g == ')')
                    --depth;
            }
            --i;
            endRun();
            break;
        }
        case '[': {
            ++i;
            if (i < n && pattern.at(i) == QLatin1Char('^'))
                ++i;
            if (i < n && pattern.at(i) == QLatin1Char(']'))
                ++i; // a leading ] is a member
            for (; i < n && pattern.at(i) != QLatin1Char(']'); ++i) {
                if (pattern.at(i) == QLatin1Char('\\'))
                    ++i;
            }
            endRun();
            break;
        }
        case '*':
        case '?':
        case '{':
            // The character before may be absent from a match.
            if (!run.isEmpty())
                run.chop(1);
            endRun();
            // The counts of a repetition are no text of a match.
            if (c == '{') {
                while (i + 1 < n && pattern.at(i) != QLatin1Char('}'))
                    ++i;
            }
            break;
        case '+':
            endRun(); // at least once: what came before stays required
            break;
        default:
            if (c >= 0x20 && c < 0x7f && c != '.' && c != '^' && c != '$' && c != ')' && c != ']' && c != '}') {
                // A character directly followed by a quantifier is handled
                // when the quantifier is met.
                run.append(char(c));
            } else {
                endRun();
            }
            break;
        }
    }
    endRun();
    return best;
}

KMaskingPairList_t* appendPair(KMaskingPairList_t*& head, KMaskingPairList_t* tail, int offset, int length);

KMaskingPairList_t* pairList(const std::vector<std::pair<int, int>>& ranges)
{
    KMaskingPairList_t* head = nullptr;
    KMaskingPairList_t* tail = nullptr;
    for (const auto& range : ranges)
        tail = appendPair(head, tail, range.first, range.second);
    return head;
}

KMaskingPairList_t* appendPair(KMaskingPairList_t*& head, KMaskingPairList_t* tail, int offset, int length)
{
    KMaskingPairList_t* element = static_cast<KMaskingPairList_t*>(std::malloc(sizeof(KMaskingPairList_t)));
    if (!element)
        return tail;
    element->offset = offset;
    element->length = length;
    element->nextElement = nullptr;
    if (tail)
        tail->nextElement = element;
    else
        head = element;
    return element;
}
} // namespace

KBlackListFilter::~KBlackListFilter() = default;

int KBlackListFilter::initialize(const QString& etcDirectory, bool enabled)
{
    _errmsg.clear();
    _isEnabled = enabled;
    // A second start-up in the same process (a server's graceful restart)
    // reads the files anew: what they no longer hold must go.
    _blacklistFunctions.clear();
    _blacklistFunctionsWildcard.clear();
    _blacklistRegex.clear();
    _compiledRegex.clear();
    _requiredLiterals.clear();
    for (RecentMatch& recent : _recentMatches)
        recent = RecentMatch();

    const QString functionsPath = QStringLiteral("%1/kovo_privacy_functions.txt").arg(etcDirectory);
    KBlackListFile functions(functionsPath);
    if (!functions.load(_errmsg)) {
        _errmsg = QStringLiteral("Privacy list %1 not read: %2").arg(functionsPath, _errmsg);
        return -1;
    }
    for (const QString& line : functions.getLines()) {
        const QByteArray entry = line.toLower().toLocal8Bit();
        if (entry.contains('*') || entry.contains('?'))
            _blacklistFunctionsWildcard.append(entry);
        else
            _blacklistFunctions.insert(entry);
    }

    const QString expressionsPath = QStringLiteral("%1/kovo_privacy_regex.txt").arg(etcDirectory);
    KBlackListFile expressions(expressionsPath);
    if (!expressions.load(_errmsg)) {
        _errmsg = QStringLiteral("Privacy list %1 not read: %2").arg(expressionsPath, _errmsg);
        return -1;
    }
    for (const QString& line : expressions.getLines()) {
        const QRegExp expression(line, Qt::CaseSensitive, QRegExp::RegExp);
        if (!expression.isValid())
            continue;
        _blacklistRegex.append(line.toLocal8Bit());
        _compiledRegex.append(expression);
        _requiredLiterals.append(requiredLiteral(line));
    }
    return 0;
}

bool KBlackListFilter::wildcardMatch(const char* pattern, const char* name)
{
    while (*pattern && *name) {
        if (*pattern == '*') {
            // The rest of the pattern here first; failing that, the star takes one more character.
            if (wildcardMatch(pattern + 1, name))
                return true;
            ++name;
            continue;
        }
        if (*pattern != '?' && std::toupper(static_cast<unsigned char>(*pattern)) !=
                                   std::toupper(static_cast<unsigned char>(*name)))
            return false;
        ++pattern;
        ++name;
    }
    if (!*name)
        return !*pattern || (pattern[0] == '*' && !pattern[1]);
    return false;
}

bool KBlackListFilter::isBlacklistFunction(const char* name, const char* scope)
{
    if (!_isEnabled || (_blacklistFunctions.isEmpty() && _blacklistFunctionsWildcard.isEmpty()) || !name)
        return false;
    QByteArray key = scope ? QByteArray(scope) + "::" + name : QByteArray(name);
    key = key.toLower();
    if (_blacklistFunctions.contains(key))
        return true;
    for (const QByteArray& pattern : qAsConst(_blacklistFunctionsWildcard)) {
        if (wildcardMatch(pattern.constData(), key.constData()))
            return true;
    }
    return false;
}

bool KBlackListFilter::isBlacklistRegexMatches(const QByteArray& buffer, int& offset, int& matchLen)
{
    if (!_isEnabled)
        return false;
    return firstMatch(buffer.constData(), buffer.size(), offset, matchLen);
}

bool KBlackListFilter::firstMatch(const char* data, int size, int& offset, int& matchLen)
{
    offset = -1;
    matchLen = -1;
    if (_compiledRegex.isEmpty())
        return false;
    const int end = int(qstrnlen(data, uint(size)));
    // The text is decoded only for an expression that may match it.
    bool decodedOnce = false;
    bool ascii = true;
    QString text;
    std::unique_ptr<DecodedText> decoded;
    for (int k = 0; k < _compiledRegex.size(); ++k) {
        const QByteArray& literal = _requiredLiterals.at(k);
        if (!literal.isEmpty() && !memmem(data, size_t(end), literal.constData(), size_t(literal.size())))
            continue;
        if (!decodedOnce) {
            decodedOnce = true;
            // Plain ASCII (most traced texts) maps byte for byte: no offset table.
            for (int i = 0; i < end && ascii; ++i)
                ascii = static_cast<unsigned char>(data[i]) < 0x80;
            if (ascii)
                text = QString::fromLatin1(data, end);
            else
                decoded.reset(new DecodedText(QByteArray::fromRawData(data, end)));
        }
        // The stored expressions keep their last match: one worker thread
        // uses the filter, and a copy per search costs more than the search.
        QRegExp& expression = _compiledRegex[k];
        const int position = expression.indexIn(ascii ? text : decoded->text);
        if (position < 0)
            continue;
        if (ascii) {
            offset = position;
            matchLen = expression.matchedLength();
        } else {
            offset = decoded->byteOffset[position];
            matchLen = decoded->byteOffset[position + expression.matchedLength()] - offset;
        }
        return true;
    }
    return false;
}

KMaskingPairList_t* KBlackListFilter::matchList(const QByteArray& buffer)
{
    return matchList(buffer.constData(), buffer.size());
}

KMaskingPairList_t* KBlackListFilter::matchList(const char* bytes, int size)
{
    if (!_isEnabled || !bytes || size < 0)
        return nullptr;
    // Most texts lack what every match of each expression contains.
    const int end = int(qstrnlen(bytes, uint(size)));
    bool possible = false;
    for (int k = 0; k < _requiredLiterals.size() && !possible; ++k) {
        const QByteArray& literal = _requiredLiterals.at(k);
        possible = literal.isEmpty() || memmem(bytes, size_t(end), literal.constData(), size_t(literal.size()));
    }
    if (!possible)
        return nullptr;
    // A text that matched is mostly met again (a password or a token goes
    // through many calls of a request): the ranges of recent ones are kept,
    // by their exact bytes, so that the expressions run once per text.
    const std::string_view text(bytes, size_t(size));
    RecentMatch* recent = nullptr;
    std::vector<std::pair<int, int>> ranges;
    if (size <= RecentMatchMaxSize) {
        recent = &_recentMatches[std::hash<std::string_view>()(text) % RecentMatchCount];
        if (recent->known && recent->text == text)
            return pairList(recent->ranges);
    }
    QVarLengthArray<char, 1024> working(size);
    std::memcpy(working.data(), bytes, size_t(size));
    for (int pass = 0; pass < MaxMatches; ++pass) {
        int offset = -1;
        int length = -1;
        if (!firstMatch(working.constData(), size, offset, length))
            break;
        std::memset(working.data() + offset, '*', size_t(length));
        ranges.emplace_back(offset, length);
    }
    if (recent && !ranges.empty()) {
        recent->known = true;
        recent->text.assign(bytes, size_t(size));
        recent->ranges = ranges;
    }
    return pairList(ranges);
}

char* KBlackListFilter::getLastErrorMessage()
{
    return ::strdup(_errmsg.toLocal8Bit().constData());
}
