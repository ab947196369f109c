#ifndef KDPACKAGEPARAMETERCHOICE_H
#define KDPACKAGEPARAMETERCHOICE_H

#include "KDPackageParameter.h"

/// A choice among options, rendered as a select field with one line per
/// option in declaration order.
class KDPackageParameterChoice : public KDPackageParameter
{
public:
    KDPackageParameterChoice(const QString& id, const QString& display, bool required, const QString& defaultValue,
                             const QStringList& possibleValues, const QString& description);

    QStringList toKovoFormIni() const override;

    const QStringList& getPossibleValues() const { return _possibleValues; }

private:
    QStringList _possibleValues;
};

#endif // KDPACKAGEPARAMETERCHOICE_H
