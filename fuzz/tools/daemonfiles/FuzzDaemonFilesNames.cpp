// What daemonfiles reads of what another user may name or write in a folder
// root's start acts in: the names (split at NUL), quoted for the moved-aside
// line as bash quotes them, and an id file's first bytes. A quoted name must
// be printable ASCII and read back, by a shell's rules, as the very name; the
// line shows at most ten names; an id is named only by digits.
#include "HandOver.h"
#include "QuotedNames.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
/// The name a shell reads back from `quoted`: '...' pieces and \' between
/// them, or one $'...' with its escapes; "?" for anything else.
QByteArray readBack(const QByteArray& quoted)
{
    QByteArray name;
    if (quoted.startsWith("$'")) {
        if (!quoted.endsWith('\'') || quoted.size() < 3)
            return "?";
        const QByteArray body = quoted.mid(2, quoted.size() - 3);
        for (int i = 0; i < body.size(); ++i) {
            if (body.at(i) != '\\') {
                name += body.at(i);
                continue;
            }
            if (++i >= body.size())
                return "?";
            const char escape = body.at(i);
            const QByteArray simple = "E\033a\ab\bf\fn\nr\rt\tv\v\\\\''";
            const int at = simple.indexOf(escape);
            if (at >= 0 && at % 2 == 0) {
                name += simple.at(at + 1);
            } else if (escape >= '0' && escape <= '7' && i + 2 < body.size()) {
                name += char(((escape - '0') << 6) | ((body.at(i + 1) - '0') << 3) | (body.at(i + 2) - '0'));
                i += 2;
            } else {
                return "?";
            }
        }
        return name;
    }
    for (int i = 0; i < quoted.size();) {
        if (quoted.mid(i, 2) == "\\'") {
            name += '\'';
            i += 2;
            continue;
        }
        if (quoted.at(i) != '\'')
            return "?";
        const int end = quoted.indexOf('\'', i + 1);
        if (end < 0)
            return "?";
        name += quoted.mid(i + 1, end - i - 1);
        i = end + 1;
    }
    return name;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    QList<QByteArray> names;
    for (const QByteArray& name : bytes.split('\0'))
        if (!name.isEmpty())
            names << name;
    for (const QByteArray& name : names) {
        const QByteArray quoted = DaemonFiles::bashQuoted(name);
        for (const char byte : quoted)
            if (byte < 0x20 || byte >= 0x7f)
                std::abort();
        if (readBack(quoted) != name)
            std::abort();
    }
    const QByteArray line = DaemonFiles::movedAsideLine("/d", "/d/a", names, "moved-aside.txt");
    qsizetype shown = 0;
    for (int i = 0; i < names.size() && i < DaemonFiles::NamesShown; ++i)
        shown += DaemonFiles::bashQuoted(names.at(i)).size() + 2;
    if (line.size() > shown + 300)
        std::abort();
    const int id = DaemonFiles::semaphoreIdOf(bytes.left(64));
    if (id >= 0 && QByteArray::number(id).size() > bytes.left(64).size())
        std::abort();
    return 0;
}
