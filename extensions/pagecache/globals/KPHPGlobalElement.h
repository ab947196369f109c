#ifndef KPHPGLOBALELEMENT_H
#define KPHPGLOBALELEMENT_H

#include "KPHPGlobal.h"
#include "KPHPGlobalsKey.h"

/// One element of a superglobal, such as _SESSION[user][id].
class KPHPGlobalElement : public KPHPGlobal
{
public:
    KPHPGlobalElement(GlobalType type, const QByteArray& key);

    /// The element's text by its type; empty when it does not exist.
    QByteArray value() const override;
    bool exists() const override;

private:
    KPHPGlobalsKey _key;
};

#endif // KPHPGLOBALELEMENT_H
