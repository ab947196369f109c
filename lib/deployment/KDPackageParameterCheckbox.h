#ifndef KDPACKAGEPARAMETERCHECKBOX_H
#define KDPACKAGEPARAMETERCHECKBOX_H

#include "KDPackageParameter.h"

/// A check box.
class KDPackageParameterCheckbox : public KDPackageParameter
{
public:
    KDPackageParameterCheckbox(const QString& id, const QString& display, bool required, const QString& defaultValue,
                         const QString& description);

    QStringList toKovoFormIni() const override;
};

#endif // KDPACKAGEPARAMETERCHECKBOX_H
