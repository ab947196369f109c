#include "KDPackageParameterCheckbox.h"

KDPackageParameterCheckbox::KDPackageParameterCheckbox(const QString& id, const QString& display, bool required,
                                                       const QString& defaultValue, const QString& description)
    : KDPackageParameter(id, TYPE_CHECKBOX, display, required, defaultValue, description)
{
}

QStringList KDPackageParameterCheckbox::toKovoFormIni() const
{
    return KDPackageParameter::toKovoFormIni() << typeLine("checkbox");
}
