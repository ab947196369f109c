// The values that reach the web server's alias files from outside (an
// application's URL path and directory, from the GUI or from discovery): the
// alias file name and, for values the writers accept, the lines the shipped
// templates make of them. A name must stay one file of the alias directory
// with its order prefix; an accepted value must never add a line, a quote or
// (for nginx) a block or a directive to the file.
#include "KDCommon.h"
#include "KException.h"
#include "TemplateResolver.h"
#include "VHostConfiguration.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
QString resolved(QString text, const QString& alias, const QString& path)
{
    TemplateResolver resolver;
    resolver.setTemplate(&text);
    resolver.bindParam(QStringLiteral("alias"), alias);
    resolver.bindParam(QStringLiteral("path"), path);
    QString output;
    QTextStream stream(&output);
    resolver.resolve(stream);
    return output;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    KD_LOG = KDebug::DEVNULL;
    const bool nginx = data[0] % 2 == 1;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    const int cut = text.size() / 2;
    const QString alias = text.left(cut);
    const QString path = text.mid(cut);

    try {
        const QString name = VHostConfiguration::encodeAliasFile(alias);
        const int components = alias.split(QLatin1Char('/'), Qt::SkipEmptyParts).size();
        if (name.contains(QLatin1Char('/')) || !name.endsWith(QLatin1String(".conf"))
            || name.count(QLatin1Char('_')) != components || name.left(2).trimmed().toInt() != 99 - components)
            std::abort();
    } catch (const KException&) {
        if (alias.split(QLatin1Char('/'), Qt::SkipEmptyParts).size() < 100)
            std::abort();
    }

    if (!VHostConfiguration::isWritableValue(alias, nginx) || !VHostConfiguration::isWritableValue(path, nginx))
        return 0;
    if (!nginx) {
        const QString line = resolved(QStringLiteral("Alias \"${alias}\" \"${path}\""), alias, path);
        if (line.count(QLatin1Char('\n')) != 1 || line.count(QLatin1Char('"')) != 4 || line.contains(QLatin1Char('\r')))
            std::abort();
    } else {
        const QString block = resolved(QStringLiteral("location \"${alias}\" {\nroot \"${path}\";\n}"), alias, path);
        if (block.count(QLatin1Char('\n')) != 3 || block.count(QLatin1Char('"')) != 4 || block.count(QLatin1Char('{')) != 1
            || block.count(QLatin1Char('}')) != 1 || block.count(QLatin1Char(';')) != 1
            || block.contains(QLatin1Char('#')))
            std::abort();
    }
    return 0;
}
