#ifndef KDPACKAGEPARAMETERHIDDEN_H
#define KDPACKAGEPARAMETERHIDDEN_H

#include "KDPackageParameter.h"

/// A value the form carries without showing it: no label, required or description line.
class KDPackageParameterHidden : public KDPackageParameter
{
public:
    KDPackageParameterHidden(const QString& id, const QString& display, bool required, const QString& defaultValue,
                         const QString& description);

    QStringList toKovoFormIni() const override;
};

#endif // KDPACKAGEPARAMETERHIDDEN_H
