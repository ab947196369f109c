// pkgtool's command line: the bytes become argv words (split at NUL), parsed
// by the tool's option table, and the usage texts are wrapped. Parsing must
// end, keep every word it did not take as an option, and wrapping must keep
// every piece within the width.
#include "KDToolConfig.h"
#include "KDToolText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const QList<QByteArray> words = bytes.split('\0');
    std::vector<const char*> argv = {"pkgtool"};
    for (const QByteArray& word : words)
        argv.push_back(word.constData());

    KDToolConfig config;
    config.expectArg(QStringLiteral("src-dir"), KDToolConfig::String, QString(), QStringLiteral("directory"), KDToolConfig::HasDefault);
    config.expectArg(QStringLiteral("lint"), KDToolConfig::Boolean, 0, QString(), KDToolConfig::HasDefault);
    config.expectArg(QStringLiteral("help"), KDToolConfig::Boolean, 0, QString(), KDToolConfig::HelpOption);
    config.expectArg(QStringLiteral("name"), KDToolConfig::String, QString(), QStringLiteral("x"), KDToolConfig::Required);
    QVariantMap values;
    const QStringList positional = config.cmdLineParse(values, int(argv.size()), argv.data());
    if (positional.size() > int(words.size()))
        std::abort();
    for (const QString& word : positional) {
        if (word.startsWith(QLatin1String("--")))
            std::abort();
    }
    if (config.errorCode() == KDToolConfig::UnexpectedParam && (!positional.isEmpty() || !values.isEmpty()))
        std::abort();

    const QString text = QString::fromUtf8(QByteArray(bytes).replace('\0', '\n'));
    // The width counts characters, as the help text does: one outside the
    // basic plane is two UTF-16 units.
    for (const QString& piece : KDToolText::wordWrap(text.section(QLatin1Char('\n'), 0, 0), 72)) {
        if (piece.toUcs4().size() > 72 || piece.isEmpty())
            std::abort();
    }
    KDToolText::multiLine(text, 80, QStringLiteral("        "));
    return 0;
}
