#include "ReqbarHtmlScanner.h"

#include <string.h>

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

} // namespace

int ReqbarHtmlScanner::indexOfNoCase(const QByteArray& text, const char* needle, int from)
{
    const int n = int(strlen(needle));
    const char* data = text.constData();
    const int last = text.size() - n;
    const char first = needle[0];
    const char firstUpper = (first >= 'a' && first <= 'z') ? char(first - ('a' - 'A')) : first;
    for (int i = from < 0 ? 0 : from; i <= last; ++i) {
        const char* hit = static_cast<const char*>(memchr(data + i, first, size_t(last - i + 1)));
        const char* hitUpper =
            firstUpper != first ? static_cast<const char*>(memchr(data + i, firstUpper, size_t(last - i + 1))) : nullptr;
        if (!hit || (hitUpper && hitUpper < hit))
            hit = hitUpper;
        if (!hit)
            return -1;
        i = int(hit - data);
        if (equalsAt(hit, needle, n))
            return i;
    }
    return -1;
}

int ReqbarHtmlScanner::lastIndexOfNoCase(const QByteArray& text, const char* needle)
{
    const int n = int(strlen(needle));
    const char* data = text.constData();
    const char first = needle[0];
    const bool letter = first >= 'a' && first <= 'z';
    for (int i = text.size() - n; i >= 0; --i) {
        if (!letter) {
            // The tags start with '<': jump from one to the one before.
            const void* hit = memrchr(data, first, size_t(i + 1));
            if (!hit)
                return -1;
            i = int(static_cast<const char*>(hit) - data);
        }
        if (equalsAt(data + i, needle, n))
            return i;
    }
    return -1;
}

int ReqbarHtmlScanner::openTagWithAttributes(const QByteArray& page, const char* tag, int& tagLength)
{
    const QByteArray open = QByteArray("<") + tag + ' ';
    const QByteArray close = QByteArray("</") + tag + '>';
    const int lastClose = lastIndexOfNoCase(page, close.constData());
    if (lastClose < 0)
        return -1;
    for (int at = indexOfNoCase(page, open.constData()); at >= 0 && at < lastClose;
         at = indexOfNoCase(page, open.constData(), at + 1)) {
        const int attrs = at + open.size();
        int nextLt = page.indexOf('<', attrs);
        if (nextLt < 0)
            nextLt = page.size();
        const int gt = page.lastIndexOf('>', nextLt - 1);
        // The attributes are at least one character; the closing tag follows the opening one.
        if (gt > attrs && gt < nextLt) {
            const int end = gt + 1;
            if (lastIndexOfNoCase(page, close.constData()) >= end) {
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
    int hf = indexOfNoCase(page, "<head>");
    if (hf >= 0 && (lastHeadClose < 0 || lastHeadClose < hf + 6))
        hf = -1;
    const int lf = hf >= 0 ? lastHeadClose + 7 - hf : -1;
    int openHeadLength = 0;
    const int hp = openTagWithAttributes(page, "head", openHeadLength);
    const int lp = hp >= 0 ? lastHeadClose + 7 - hp : -1;
    const int headEnd = qMax(hf, hp) + qMax(lf, lp);

    int charsetEnd = -1;
    const int c = indexOfNoCase(page, "<meta charset=");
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
            const int bp = openTagWithAttributes(page, "body", openBodyLength);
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
    const int i = lastIndexOfNoCase(page, "</body>");
    if (i > 0)
        return i;
    const int j = lastIndexOfNoCase(page, "</html>");
    if (j > 0)
        return j;
    if (mayFollowBodyStart) {
        const int b = indexOfNoCase(page, "<body>");
        if (b >= 1)
            return b + 6;
    }
    return -1;
}
