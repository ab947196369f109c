#ifndef KAPPLICATIONPARAMETERSREGISTRY_H
#define KAPPLICATIONPARAMETERSREGISTRY_H

#include "KParameterValuesManager.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

class KParametersRegistry;

/// A component's directives: one descriptor document, its ini files and
/// directories, and the module name that prefixes its short names
/// ("kovo" for the global directives).
class KApplicationParametersRegistry
{
public:
    /// Throws when the document or an ini path cannot be read.
    KApplicationParametersRegistry(const QString& moduleName, const QString& descriptorXml, const QStringList& paths);
    virtual ~KApplicationParametersRegistry();
    /// The values of this module's directives, with the "<module>." prefix removed.
    virtual INI_VALUES_LIST_t getValuesList() const;
    /// Whether the (full) name is declared; its value is not looked at.
    virtual bool contains(const QByteArray& name, bool isFullName = false) const;

    QString getModuleName() const { return _moduleName; }
    /// "<module>.<short name>".
    QString getFullParameterName(const QString& shortName) const;

    void getValue(const QString& name, QString& value, bool isFullName = false) const;
    void getValue(const QString& name, int& value, bool isFullName = false) const;
    void getValue(const QString& name, bool& value, bool isFullName = false) const;
    void getValue(const QString& name, double& value, bool isFullName = false) const;

private:
    KApplicationParametersRegistry(const KApplicationParametersRegistry&) = delete;
    KApplicationParametersRegistry& operator=(const KApplicationParametersRegistry&) = delete;

    QString fullName(const QString& name, bool isFullName) const;

    const QString _moduleName;
    KParametersRegistry* _registry;
    KParameterValuesManager* _valuesManager;
};

#endif // KAPPLICATIONPARAMETERSREGISTRY_H
