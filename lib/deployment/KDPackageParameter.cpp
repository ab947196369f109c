#include "KDPackageParameter.h"

#include "KDCommon.h"
#include "KDPackageParameterCheckbox.h"
#include "KDPackageParameterChoice.h"
#include "KDPackageParameterHidden.h"
#include "KDPackageParameterPassword.h"
#include "KDPackageParameterText.h"

#include <QtXml/QDomElement>
#include <QtXml/QDomNodeList>

namespace
{
// A set but empty text: a missing element still gives a default value.
QString setText(const QString& text)
{
    return text.isNull() ? QStringLiteral("") : text;
}
} // namespace

KDPackageParameter::KDPackageParameter() = default;

KDPackageParameter::KDPackageParameter(const QString& id, PARAMETER_TYPE type, const QString& display, bool required,
                                       const QString& defaultValue, const QString& description)
    : _id(id), _type(type), _display(display), _required(required), _defaultValue(defaultValue),
      _description(description)
{
}

KDPackageParameter::~KDPackageParameter() = default;

KDPackageParameter* KDPackageParameter::fromXml(const QDomElement& element)
{
    const QString id = element.attribute(QStringLiteral("id"));
    const QString display = element.attribute(QStringLiteral("display"));
    const bool required = element.attribute(QStringLiteral("required")) == QLatin1String("true");

    const QDomElement defaultElement = element.firstChildElement(QStringLiteral("defaultvalue"));
    const QString defaultValue = setText(defaultElement.isNull() ? QString() : defaultElement.text());

    const QDomElement descriptionElement = element.firstChildElement(QStringLiteral("description"));
    const QString description =
        descriptionElement.isNull() ? QString() : setText(descriptionElement.text().trimmed());

    const QString type = element.attribute(QStringLiteral("type"));
    if (type == QLatin1String("string") || type == QLatin1String("number") || type == QLatin1String("email") ||
        type == QLatin1String("hostname") || type == QLatin1String("timezone"))
        return new KDPackageParameterText(id, display, required, defaultValue, description);
    if (type == QLatin1String("choice")) {
        QStringList options;
        const QDomElement enums = element.firstChildElement(QStringLiteral("validation"))
                                      .firstChildElement(QStringLiteral("enums"));
        for (QDomNode node = enums.firstChild(); !node.isNull(); node = node.nextSibling())
            options << (node.isElement() ? setText(node.toElement().text()) : QStringLiteral(""));
        return new KDPackageParameterChoice(id, display, required, defaultValue, options, description);
    }
    if (type == QLatin1String("password"))
        return new KDPackageParameterPassword(id, display, required, description);
    if (type == QLatin1String("checkbox"))
        return new KDPackageParameterCheckbox(id, display, required, defaultValue, description);
    if (type == QLatin1String("hidden"))
        return new KDPackageParameterHidden(id, display, required, defaultValue, description);

    kDebugError(KD_LOG) << "Unknown parameter type for" << id << "-" << type;
    return new KDPackageParameter();
}

QString KDPackageParameter::label() const
{
    return _display.mid(_display.lastIndexOf(QLatin1Char('.')) + 1);
}

QString KDPackageParameter::commentLine() const
{
    return QStringLiteral("; %1").arg(label());
}

QString KDPackageParameter::typeLine(const char* type) const
{
    return QStringLiteral("elements.%1.type=\"%2\"").arg(_id, QLatin1String(type));
}

QString KDPackageParameter::valueLine() const
{
    return QStringLiteral("elements.%1.options.value=\"%2\"").arg(_id, _defaultValue);
}

QStringList KDPackageParameter::toKovoFormIni() const
{
    // Multi-argument arg() fills all places at once, so a "%" in an id or a
    // value is never taken for a place of its own.
    QStringList lines;
    lines << commentLine();
    lines << QStringLiteral("elements.%1.options.label=\"%2:\"").arg(_id, label());
    lines << QStringLiteral("elements.%1.options.required=%2")
                 .arg(_id, _required ? QStringLiteral("true") : QStringLiteral("false"));
    if (!_description.isNull())
        lines << QStringLiteral("elements.%1.options.description=\"%2\"").arg(_id, _description);
    if (!_defaultValue.isNull())
        lines << valueLine();
    return lines;
}
