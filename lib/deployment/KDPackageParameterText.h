#ifndef KDPACKAGEPARAMETERTEXT_H
#define KDPACKAGEPARAMETERTEXT_H

#include "KDPackageParameter.h"

/// A free-text field: also numbers, e-mail addresses, host names and time zones, which nothing checks here.
class KDPackageParameterText : public KDPackageParameter
{
public:
    KDPackageParameterText(const QString& id, const QString& display, bool required, const QString& defaultValue,
                         const QString& description);

    QStringList toKovoFormIni() const override;
};

#endif // KDPACKAGEPARAMETERTEXT_H
