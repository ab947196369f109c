#include "KDPackageParameterChoice.h"

KDPackageParameterChoice::KDPackageParameterChoice(const QString& id, const QString& display, bool required,
                                                   const QString& defaultValue, const QStringList& possibleValues,
                                                   const QString& description)
    : KDPackageParameter(id, TYPE_CHOICE, display, required, defaultValue, description),
      _possibleValues(possibleValues)
{
}

QStringList KDPackageParameterChoice::toKovoFormIni() const
{
    QStringList lines = KDPackageParameter::toKovoFormIni();
    for (const QString& option : _possibleValues)
        lines << QStringLiteral("elements.%1.options.multiOptions.%2=\"%3\"").arg(_id, option, option);
    lines << typeLine("select");
    return lines;
}
