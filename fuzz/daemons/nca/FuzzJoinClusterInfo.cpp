// The join-cluster payload, written by the GUI into a task row: parse it, and
// check that a record accepted as valid carries nothing that could rewrite
// the ini files it is written into, and that its JSON form reads back the same.
#include "KException.h"
#include "NCAJoinClusterInfo.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
bool safe(const QString& value)
{
    for (const QChar c : value)
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar(0) || c == QLatin1Char('"'))
            return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    try {
        const NCAJoinClusterInfo info(text);
        if (!info.valid)
            return 0;
        for (const QString* value : {&info.dbHost, &info.dbSchemaName, &info.dbUser, &info.dbPassword, &info.dbPort,
                                     &info.nodeIp, &info.nodeName})
            if (!safe(*value))
                std::abort();
        const NCAJoinClusterInfo again(info.toString());
        if (!again.valid || again.dbHost != info.dbHost || again.dbPassword != info.dbPassword ||
            again.dbPort != info.dbPort || again.nodeName != info.nodeName)
            std::abort();
    } catch (const KException&) {
        // Not JSON: refused.
    }
    return 0;
}
