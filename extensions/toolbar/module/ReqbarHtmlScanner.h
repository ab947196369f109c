#ifndef REQBARHTMLSCANNER_H
#define REQBARHTMLSCANNER_H

#include <QtCore/QByteArray>

/// Where the toolbar's templates go in a page. It works on the page's bytes,
/// matching the ASCII tags without regard to case, so a page in any charset
/// that keeps ASCII as ASCII is never decoded or re-encoded.
class ReqbarHtmlScanner
{
public:
    /// The offset right after "<head>" (or the opening head tag with
    /// attributes, or the meta charset element inside the head when there is
    /// one after it), else right after the opening body tag; -1 when the page
    /// so far has none of them closed.
    static int headerPoint(const QByteArray& page);
    /// The offset before the last "</body>", else the last "</html>", else
    /// (with `mayFollowBodyStart`) right after the first "<body>"; an
    /// offset of 0 never counts. -1 when there is none.
    static int footerPoint(const QByteArray& page, bool mayFollowBodyStart);

    /// First and last index of `needle` in `text` from `from`, ASCII letters
    /// compared without regard to case.
    static int indexOfNoCase(const QByteArray& text, const char* needle, int from = 0);
    static int lastIndexOfNoCase(const QByteArray& text, const char* needle);

private:
    /// Index of "<tag " followed by at least one character other than '<'
    /// and closed by '>' before the next '<', with the last "</tag>"
    /// (`lastClose`, -1 for none) after it; `tagLength` gets the opening
    /// tag's length.
    static int openTagWithAttributes(const QByteArray& page, const char* tag, int lastClose, int& tagLength);
    /// The first index of `needle` from `from` that lies before `end`; -1 when none.
    static int indexBefore(const QByteArray& text, const char* needle, int from, int end);
};

#endif // REQBARHTMLSCANNER_H
