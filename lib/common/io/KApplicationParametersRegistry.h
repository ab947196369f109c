#ifndef KAPPLICATIONPARAMETERSREGISTRY_H
#define KAPPLICATIONPARAMETERSREGISTRY_H

#include "KParameterValuesManager.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

class KIniFileValuesManager;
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

    /// One text per line of the ini files that its reader would take
    /// otherwise than meant: a name of this module that is not declared (and
    /// `alsoKnown` does not list), and a value that does not convert to its
    /// declared type or lies outside its declared range or values. Each
    /// names the file, the line and the name, and says what value is used;
    /// the values themselves are kept as they are.
    QStringList checkValues(const QStringList& alsoKnown = QStringList()) const;

private:
    KApplicationParametersRegistry(const KApplicationParametersRegistry&) = delete;
    KApplicationParametersRegistry& operator=(const KApplicationParametersRegistry&) = delete;

    QString fullName(const QString& name, bool isFullName) const;

    const QString _moduleName;
    KParametersRegistry* _registry;
    KIniFileValuesManager* _valuesManager;
};

#endif // KAPPLICATIONPARAMETERSREGISTRY_H
