// The interpreter command line of apd's hook scripts
// (`kovo_deployment.hook_script_php_binary`, set through the GUI): split into
// a program and its arguments at blanks, double quotes grouping. No word is
// empty or holds a quote, and the words hold every other character of the
// line, in order, but the blanks outside quotes.
#include "KDScriptsExecutor.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    const QStringList words = KDScriptsExecutor::splitCommandLine(text);
    QString kept;
    bool quoted = false;
    for (const QChar c : text) {
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        else if (quoted || c != QLatin1Char(' '))
            kept += c;
    }
    for (const QString& word : words) {
        if (word.isEmpty() || word.contains(QLatin1Char('"')))
            std::abort();
    }
    if (words.join(QString()) != kept)
        std::abort();
    return 0;
}
