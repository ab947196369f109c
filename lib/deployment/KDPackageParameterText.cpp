#include "KDPackageParameterText.h"

KDPackageParameterText::KDPackageParameterText(const QString& id, const QString& display, bool required,
                                               const QString& defaultValue, const QString& description)
    : KDPackageParameter(id, TYPE_TEXT, display, required, defaultValue, description)
{
}

QStringList KDPackageParameterText::toKovoFormIni() const
{
    return KDPackageParameter::toKovoFormIni() << typeLine("text");
}
