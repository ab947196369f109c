// JSON texts from outside (rules files, web API replies, super-globals):
// parse, walk every value, print.
#include "KException.h"
#include "KJSONRoot.h"

#include <cstddef>
#include <cstdint>

namespace
{
void walk(KJSONElement element, int depth)
{
    if (depth > 64)
        return;
    element.getName();
    element.getType();
    for (KJSONElement child = element.firstChild(); child.isOk(); child = element.nextChild())
        walk(child, depth + 1);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    try {
        KJSONRoot root(bytes);
        KJSONElement element = root.toElement();
        walk(element, 0);
        element.format(false);
        element.format(true);
    } catch (const KException&) {
        // Refused input: what a reader must do with it.
    }
    return 0;
}
