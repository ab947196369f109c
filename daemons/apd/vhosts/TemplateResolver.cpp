/*
 * Copies a text template to an output line by line and puts bound values in place of the "${name}"
 * placeholders. Template and values stay in the object between calls, so a caller sets the
 * template, binds, resolves, and may bind anew for the next output. The device and file overloads
 * end in the text stream one.
 */
#include "TemplateResolver.h"

#include "KDCommon.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

namespace
{
// Word characters in the Unicode sense: letters, digits, marks and "_".
const QRegularExpression& placeholder()
{
    // A name with other characters, as in "${app.name}", does not match and is copied without a
    // notice.
    static const QRegularExpression expression(QStringLiteral("\\$\\{(\\w+)\\}"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    return expression;
}
} // namespace

TemplateResolver::TemplateResolver() = default;

void TemplateResolver::setTemplate(QIODevice* device)
{
    m_template.setDevice(device);
}

void TemplateResolver::setTemplate(QString* text)
{
    m_template.setString(text, QIODevice::ReadOnly);
}

void TemplateResolver::bindParam(const QString& name, const QString& value)
{
    m_values.insert(name, value);
}

void TemplateResolver::bindParam(const QString& name, int value)
{
    m_values.insert(name, QString::number(value));
}

QString TemplateResolver::getValue(const QString& name) const
{
    return m_values.value(name);
}

void TemplateResolver::resolve(QTextStream& output)
{
    // With no template nothing is written; a file opened by the file name overload is already
    // truncated by then and stays empty.
    if (!m_template.device() && !m_template.string())
        return;
    m_template.seek(0);
    while (!m_template.atEnd()) {
        const QString line = m_template.readLine();
        if (line.trimmed().startsWith(QLatin1Char('#'))) {
            output << line << '\n';
            continue;
        }
        int from = 0;
        QRegularExpressionMatch match = placeholder().match(line, from);
        while (match.hasMatch()) {
            const QString name = match.captured(1);
            const auto bound = m_values.constFind(name);
            QString value;
            if (bound == m_values.constEnd()) {
                kDebugNotice(KD_LOG) << "Placeholder" << name << "is not defined";
                value = match.captured(0);
            } else {
                value = bound.value();
            }
            // For "a${x}b" with x bound to "1", this writes "a" and "1" and moves from to 5; the
            // "b" follows after the loop.
            output << line.midRef(from, match.capturedStart() - from) << value;
            from = match.capturedEnd();
            match = placeholder().match(line, from);
        }
        // readLine drops the line end, so one is added here, even after a last line that had none.
        output << line.midRef(from) << '\n';
        output.flush();
    }
}

void TemplateResolver::resolve(QIODevice& output)
{
    QTextStream stream(&output);
    resolve(stream);
}

bool TemplateResolver::resolve(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        kDebugError(KD_LOG) << "Cannot open" << fileName << "for writing." << file.errorString();
        return false;
    }
    resolve(file);
    return true;
}
