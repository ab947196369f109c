#ifndef KDPACKAGEPARAMETERPASSWORD_H
#define KDPACKAGEPARAMETERPASSWORD_H

#include "KDPackageParameter.h"

/// A password field; its default value is always empty, whatever the
/// descriptor says.
class KDPackageParameterPassword : public KDPackageParameter
{
public:
    KDPackageParameterPassword(const QString& id, const QString& display, bool required, const QString& description);

    QStringList toKovoFormIni() const override;
};

#endif // KDPACKAGEPARAMETERPASSWORD_H
