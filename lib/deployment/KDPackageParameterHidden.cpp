#include "KDPackageParameterHidden.h"

KDPackageParameterHidden::KDPackageParameterHidden(const QString& id, const QString& display, bool required,
                                                   const QString& defaultValue, const QString& description)
    : KDPackageParameter(id, TYPE_HIDDEN, display, required, defaultValue, description)
{
}

QStringList KDPackageParameterHidden::toKovoFormIni() const
{
    QStringList lines;
    lines << commentLine() << typeLine("hidden");
    if (!_defaultValue.isNull())
        lines << valueLine();
    return lines;
}
