#ifndef KCONDITION_H
#define KCONDITION_H

#include "KPHPGlobal.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// One test of a cache rule on a superglobal accessor, which it owns.
class KCondition
{
public:
    explicit KCondition(KPHPGlobal* g);
    virtual ~KCondition();
    KCondition(const KCondition&) = delete;
    KCondition& operator=(const KCondition&) = delete;

    virtual bool pass() const = 0;

    QByteArray value() const;
    QByteArray toString() const;
    KPHPGlobal::GlobalType getGlobalType() const;
    bool sessionDependent() const;

protected:
    /// The accessor's value up to its first zero byte, as UTF-8 text.
    QString text() const;

    KPHPGlobal* _g;
};

#endif // KCONDITION_H
