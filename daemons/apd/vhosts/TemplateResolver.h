#ifndef TEMPLATERESOLVER_H
#define TEMPLATERESOLVER_H

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QTextStream>

class QIODevice;

/// A text template with placeholders "${name}" resolved line by line. Lines
/// whose first non-blank character is "#" are copied as they are; a name
/// with no value stays in the output as written (and is logged); a value is
/// written literally, never searched again. Every resolution reads the
/// template again from its start, so one resolver serves many output files.
class TemplateResolver
{
public:
    TemplateResolver();
    TemplateResolver(const TemplateResolver&) = delete;
    TemplateResolver& operator=(const TemplateResolver&) = delete;

    /// The template is read from this device, open for reading; not owned.
    void setTemplate(QIODevice* device);
    /// The template is read from this text; not owned.
    void setTemplate(QString* text);

    void bindParam(const QString& name, const QString& value);
    void bindParam(const QString& name, int value);
    /// The bound text, or an empty one.
    QString getValue(const QString& name) const;

    void resolve(QTextStream& output);
    /// Into a device opened for writing by the caller.
    void resolve(QIODevice& output);
    /// Into the named file, created or truncated; false (and an ERROR line)
    /// when it cannot be opened.
    bool resolve(const QString& fileName);

private:
    QTextStream m_template;
    QHash<QString, QString> m_values;
};

#endif // TEMPLATERESOLVER_H
