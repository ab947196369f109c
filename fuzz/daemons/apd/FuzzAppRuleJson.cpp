// A monitor rule as JSON from a package: the reader builds a whole rule or
// throws the JSON classes' KException, never crashes; a rule it built turns
// into a form body whose fields each hold one "=" and no raw separator.
#include "AppRule.h"
#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    try {
        KJSONRoot root(bytes);
        const AppRule rule(root.toElement());
        for (const QByteArray& field : rule.toPostData(1).split('&')) {
            if (field.count('=') != 1 || field.contains('#') || field.contains(' ')) {
                std::fprintf(stderr, "malformed form field: %s\n", field.constData());
                std::abort();
            }
        }
    } catch (const KException&) {
        // Refused input.
    }
    return 0;
}
