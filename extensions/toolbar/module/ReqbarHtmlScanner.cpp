#include "ReqbarHtmlScanner.h"

#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

inline char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

bool equalsAt(const char* text, const char* needle, int length)
{
    for (int i = 0; i < length; ++i) {
        if (lower(text[i]) != needle[i])
            return false;
    }
    return true;
}

/// The first (up to) three characters of a needle, each as the two bytes
/// that can stand for it in the text: a page of 100 KB holds thousands of
/// '<', and testing three characters at once leaves next to no false starts.
/// `alternative` widens the third character to a second letter (two needles
/// that share their first two characters, searched in one pass).
struct Prefix {
    int length;
    char forms[3][4];

    Prefix(const char* needle, int n, char alternative = 0)
    {
        length = n < 3 ? n : 3;
        for (int k = 0; k < length; ++k) {
            const char c = needle[k];
            const char a = k == 2 && alternative ? alternative : c;
            forms[k][0] = c;
            forms[k][1] = upper(c);
            forms[k][2] = a;
            forms[k][3] = upper(a);
        }
#ifdef __SSE2__
        simd = length == 3;
        for (int k = 0; k < length; ++k) {
            // With a letter among them, bytes are compared with bit 5 set: a
            // letter in either case then meets its lower-case form (and a few
            // other bytes meet it too, which the full comparison turns away).
            const char bit = forms[k][0] != forms[k][1] || forms[k][2] != forms[k][3] ? 0x20 : 0;
            fold[k] = _mm_set1_epi8(bit);
            first[k] = _mm_set1_epi8(char(forms[k][0] | bit));
            second[k] = _mm_set1_epi8(char(forms[k][2] | bit));
        }
#endif
    }
    static char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : c; }
    bool at(const char* p) const
    {
        for (int k = 0; k < length; ++k) {
            if (p[k] != forms[k][0] && p[k] != forms[k][1] && p[k] != forms[k][2] && p[k] != forms[k][3])
                return false;
        }
        return true;
    }
#ifdef __SSE2__
    // Blocks of 16 places at a time, for needles of three characters or more.
    bool simd = false;
    __m128i fold[3], first[3], second[3];

    __m128i hits(const char* p, int k) const
    {
        const __m128i v = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)), fold[k]);
        return _mm_or_si128(_mm_cmpeq_epi8(v, first[k]), _mm_cmpeq_epi8(v, second[k]));
    }
    /// Bit j set when the prefix may start at p + j (p + 17 must lie inside the text).
    unsigned block(const char* p) const
    {
        return unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(hits(p, 0), hits(p, 1)), hits(p, 2))));
    }
#endif
};

/// Calls `found(at)` for each place, from the last backwards, where the
/// prefix may start, until it answers true; `i` is the last place to look at.
template <typename Found>
void eachCandidateBackwards(const char* data, int i, const Prefix& prefix, Found found)
{
#ifdef __SSE2__
    // Blocks of 16 starts ending at i.
    for (; prefix.simd && i - 15 >= 0; i -= 16) {
        const int base = i - 15;
        for (unsigned bits = prefix.block(data + base); bits;) {
            const int high = 31 - __builtin_clz(bits);
            if (found(base + high))
                return;
            bits &= ~(1u << high);
        }
    }
#endif
    for (; i >= 0; --i) {
        if (prefix.at(data + i) && found(i))
            return;
    }
}

} // namespace

int ReqbarHtmlScanner::indexOfNoCase(const QByteArray& text, const char* needle, int from)
{
    return indexBefore(text, needle, from, text.size());
}

int ReqbarHtmlScanner::indexBefore(const QByteArray& text, const char* needle, int from, int end)
{
    const int n = int(strlen(needle));
    const char* data = text.constData();
    // The last position the needle may start at.
    const int last = qMin(text.size() - n, end - 1);
    if (n == 0)
        return from < 0 ? 0 : (from <= text.size() && from < end ? from : -1);
    const Prefix prefix(needle, n);
    int i = from < 0 ? 0 : from;
#ifdef __SSE2__
    // Blocks of 16 starts whose prefix bytes all lie inside the text.
    for (; prefix.simd && i + 17 < text.size() && i <= last; i += 16) {
        for (unsigned bits = prefix.block(data + i); bits; bits &= bits - 1) {
            const int at = i + __builtin_ctz(bits);
            if (at > last)
                return -1;
            if (equalsAt(data + at, needle, n))
                return at;
        }
    }
#endif
    for (; i <= last; ++i) {
        if (prefix.at(data + i) && equalsAt(data + i, needle, n))
            return i;
    }
    return -1;
}

int ReqbarHtmlScanner::lastIndexOfNoCase(const QByteArray& text, const char* needle)
{
    const int n = int(strlen(needle));
    if (n == 0)
        return text.size();
    const char* data = text.constData();
    int result = -1;
    eachCandidateBackwards(data, text.size() - n, Prefix(needle, n), [&](int at) {
        if (!equalsAt(data + at, needle, n))
            return false;
        result = at;
        return true;
    });
    return result;
}

int ReqbarHtmlScanner::openTagWithAttributes(const QByteArray& page, const char* tag, int lastClose, int& tagLength)
{
    const QByteArray open = QByteArray("<") + tag + ' ';
    if (lastClose < 0)
        return -1;
    for (int at = indexBefore(page, open.constData(), 0, lastClose); at >= 0;
         at = indexBefore(page, open.constData(), at + 1, lastClose)) {
        const int attrs = at + open.size();
        int nextLt = page.indexOf('<', attrs);
        if (nextLt < 0)
            nextLt = page.size();
        const int gt = page.lastIndexOf('>', nextLt - 1);
        // The attributes are at least one character; the closing tag follows the opening one.
        if (gt > attrs && gt < nextLt) {
            const int end = gt + 1;
            if (lastClose >= end) {
                tagLength = end - at;
                return at;
            }
        }
    }
    return -1;
}

int ReqbarHtmlScanner::headerPoint(const QByteArray& page)
{
    const int lastHeadClose = lastIndexOfNoCase(page, "</head>");
    // Only a first "<head>" that the last "</head>" closes counts: the search ends there.
    const int hf = lastHeadClose < 0 ? -1 : indexBefore(page, "<head>", 0, lastHeadClose - 5);
    const int lf = hf >= 0 ? lastHeadClose + 7 - hf : -1;
    int openHeadLength = 0;
    const int hp = openTagWithAttributes(page, "head", lastHeadClose, openHeadLength);
    const int lp = hp >= 0 ? lastHeadClose + 7 - hp : -1;
    const int headEnd = qMax(hf, hp) + qMax(lf, lp);

    int charsetEnd = -1;
    const int c = indexBefore(page, "<meta charset=", 0, headEnd);
    if (c > 0 && c < headEnd) {
        const int gt = page.indexOf('>', c + 14);
        if (gt >= 0)
            charsetEnd = gt + 1;
    }

    int point = -1;
    bool inHead = false;
    if (hf >= 0) {
        point = hf + 6;
        inHead = true;
    } else if (hp >= 0) {
        point = hp + openHeadLength;
        inHead = true;
    } else {
        const int lastBodyClose = lastIndexOfNoCase(page, "</body>");
        const int bf = indexOfNoCase(page, "<body>");
        if (bf >= 0 && lastBodyClose >= bf + 6) {
            point = bf + 6;
        } else {
            int openBodyLength = 0;
            const int bp = openTagWithAttributes(page, "body", lastBodyClose, openBodyLength);
            if (bp >= 0)
                point = bp + openBodyLength;
        }
    }
    if (inHead && (hf > 0 || hp > 0) && charsetEnd > point)
        point = charsetEnd;
    return point;
}

int ReqbarHtmlScanner::footerPoint(const QByteArray& page, bool mayFollowBodyStart)
{
    // The last "</body>" and the last "</html>", in one pass from the end.
    const char* data = page.constData();
    int body = -1, html = -1;
    eachCandidateBackwards(data, page.size() - 7, Prefix("</body>", 7, 'h'), [&](int at) {
        if (equalsAt(data + at, "</body>", 7)) {
            body = at;
            return true;
        }
        if (html < 0 && equalsAt(data + at, "</html>", 7))
            html = at;
        return false;
    });
    if (body > 0)
        return body;
    if (html > 0)
        return html;
    if (mayFollowBodyStart) {
        const int b = indexOfNoCase(page, "<body>");
        if (b >= 1)
            return b + 6;
    }
    return -1;
}
