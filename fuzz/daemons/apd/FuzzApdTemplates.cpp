// The web-server templates of apd as the writers resolve them: the input's
// lines up to the first empty one bind values ("name=value", the value as it
// came from a package or the GUI), the rest is the template. A placeholder
// without a value stays as written, a comment line is copied, each template
// line gives one line of output plus the line ends its values hold, and a
// value is written as it is, never searched for placeholders again.
#include "KDCommon.h"
#include "TemplateResolver.h"

#include <QtCore/QTextStream>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
const QString Secret = QStringLiteral("<never shown>");

QString resolved(QString text, const QList<QPair<QString, QString>>& values)
{
    TemplateResolver resolver;
    resolver.setTemplate(&text);
    for (const auto& value : values)
        resolver.bindParam(value.first, value.second);
    QString output;
    QTextStream stream(&output);
    resolver.resolve(stream);
    stream.flush();
    return output;
}

QStringList linesOf(QString text)
{
    QStringList lines;
    QTextStream stream(&text, QIODevice::ReadOnly);
    while (!stream.atEnd())
        lines << stream.readLine();
    return lines;
}

void fail(const char* what, const QString& output)
{
    std::fprintf(stderr, "%s:\n%s\n", what, qPrintable(output));
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 14)
        return 0;
    KD_LOG = KDebug::DEVNULL;
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    const int split = input.indexOf(QLatin1String("\n\n"));
    const QString head = split < 0 ? QString() : input.left(split);
    const QString text = split < 0 ? input : input.mid(split + 2);

    QList<QPair<QString, QString>> values;
    int valueLineEnds = 0;
    for (const QString& line : head.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        // Values may hold line ends, written as "\n" in the input.
        QString value = line.mid(equals + 1);
        value.replace(QLatin1String("\\n"), QLatin1String("\n"));
        values << qMakePair(line.left(equals), value);
        valueLineEnds += value.count(QLatin1Char('\n')) + value.count(QLatin1Char('\r'));
    }

    // Nothing bound: every line as it was.
    const QStringList lines = linesOf(text);
    const QString plain = resolved(text, {});
    if (plain != (lines.isEmpty() ? QString() : lines.join(QLatin1Char('\n')) + QLatin1Char('\n')))
        fail("unbound placeholders changed the text", plain);

    // A value that looks like a placeholder is not resolved again.
    QList<QPair<QString, QString>> all = values;
    all << qMakePair(QStringLiteral("kovo_inner"), QStringLiteral("${kovo_secret}"))
        << qMakePair(QStringLiteral("kovo_secret"), Secret);
    const QString output = resolved(text, all);
    bool secretAsked = text.contains(Secret) || text.contains(QLatin1String("${kovo_secret}"));
    for (const auto& value : values)
        secretAsked = secretAsked || value.second.contains(Secret);
    if (!secretAsked && output.contains(Secret))
        fail("a value was searched for placeholders", output);

    // Lines: the template's, and the line ends a value brought (each at most
    // as often as the template names it, so only an upper bound).
    const int outputLines = linesOf(output).size();
    if (outputLines < lines.size() || (valueLineEnds == 0 && outputLines != lines.size()))
        fail("the lines do not add up", output);
    return 0;
}
