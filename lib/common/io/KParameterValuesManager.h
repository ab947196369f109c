#ifndef KPARAMETERVALUESMANAGER_H
#define KPARAMETERVALUESMANAGER_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

/// (directive name, value) pairs, both in the local 8-bit encoding.
typedef QList<QPair<QByteArray, QByteArray>> INI_VALUES_LIST_t;

/// Where a parameters registry gets the text of a directive.
class KParameterValuesManager
{
public:
    /// The value of a full directive name; throws when it has none.
    virtual QString getValue(const QString& name) const = 0;
    /// Changes or adds the value in memory.
    virtual void setValue(const QString& name, const QString& value) = 0;
    virtual bool containsValue(const QString& name) const = 0;
    virtual INI_VALUES_LIST_t getValuesList() const = 0;
    virtual ~KParameterValuesManager() = default;
};

#endif // KPARAMETERVALUESMANAGER_H
