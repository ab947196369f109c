#include "KBlackListFilter.h"

#include "KBlackListFile.h"

#include <QtCore/QVector>

#include <cctype>
#include <cstdlib>
#include <cstring>

bool KBlackListFilter::_isEnabled = false;
QSet<QByteArray> KBlackListFilter::_blacklistFunctions;
QList<QByteArray> KBlackListFilter::_blacklistFunctionsWildcard;
QList<QByteArray> KBlackListFilter::_blacklistRegex;
QList<QRegExp> KBlackListFilter::_compiledRegex;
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
    offset = -1;
    matchLen = -1;
    if (_compiledRegex.isEmpty())
        return false;
    const int end = int(qstrnlen(buffer.constData(), uint(buffer.size())));
    // Plain ASCII (most traced texts) maps byte for byte: no offset table.
    bool ascii = true;
    for (int i = 0; i < end && ascii; ++i)
        ascii = static_cast<unsigned char>(buffer.constData()[i]) < 0x80;
    if (ascii) {
        const QString text = QString::fromLatin1(buffer.constData(), end);
        // The stored expressions keep their last match: one worker thread
        // uses the filter, and a copy per search costs more than the search.
        for (QRegExp& expression : _compiledRegex) {
            const int position = expression.indexIn(text);
            if (position < 0)
                continue;
            offset = position;
            matchLen = expression.matchedLength();
            return true;
        }
        return false;
    }
    const DecodedText decoded(QByteArray::fromRawData(buffer.constData(), end));
    for (QRegExp& expression : _compiledRegex) {
        const int position = expression.indexIn(decoded.text);
        if (position < 0)
            continue;
        offset = decoded.byteOffset[position];
        matchLen = decoded.byteOffset[position + expression.matchedLength()] - offset;
        return true;
    }
    return false;
}

KMaskingPairList_t* KBlackListFilter::matchList(const QByteArray& buffer)
{
    if (!_isEnabled)
        return nullptr;
    QByteArray working(buffer.constData(), buffer.size());
    KMaskingPairList_t* head = nullptr;
    KMaskingPairList_t* tail = nullptr;
    for (int pass = 0; pass < MaxMatches; ++pass) {
        int offset = -1;
        int length = -1;
        if (!isBlacklistRegexMatches(working, offset, length))
            break;
        std::memset(working.data() + offset, '*', size_t(length));
        tail = appendPair(head, tail, offset, length);
    }
    return head;
}

char* KBlackListFilter::getLastErrorMessage()
{
    return ::strdup(_errmsg.toLocal8Bit().constData());
}
