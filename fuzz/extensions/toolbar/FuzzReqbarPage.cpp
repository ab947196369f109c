// A page an application sends through the toolbar's output handler: the
// header and footer insertion points over any bytes, each within the page and
// at a place the Parts allow, the footer point never at 0.
#include "ReqbarHtmlScanner.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray page(reinterpret_cast<const char*>(data), int(size));
    const int header = ReqbarHtmlScanner::headerPoint(page);
    if (header < -1 || header > page.size())
        abort();
    for (bool mayFollowBodyStart : {false, true}) {
        const int footer = ReqbarHtmlScanner::footerPoint(page, mayFollowBodyStart);
        if (footer == 0 || footer < -1 || footer > page.size())
            abort();
    }
    return 0;
}
