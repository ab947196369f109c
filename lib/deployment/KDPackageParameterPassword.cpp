#include "KDPackageParameterPassword.h"

KDPackageParameterPassword::KDPackageParameterPassword(const QString& id, const QString& display, bool required,
                                                       const QString& description)
    : KDPackageParameter(id, TYPE_PASSWORD, display, required, QStringLiteral(""), description)
{
}

QStringList KDPackageParameterPassword::toKovoFormIni() const
{
    return KDPackageParameter::toKovoFormIni() << typeLine("password");
}
