#ifndef KPARAMETERSREGISTRY_H
#define KPARAMETERSREGISTRY_H

#include "KParameterDescriptor.h"

#include <QtCore/QHash>
#include <QtCore/QString>

class KParameterValuesManager;
class QDomElement;

/// The directives declared by one XML parameter descriptor document, read
/// as typed values from an attached values manager. Units, visibility,
/// enumerations and ranges in the document are not enforced.
class KParametersRegistry
{
public:
    /// Parses the document; one bad declaration fails the whole construction.
    explicit KParametersRegistry(const QString& descriptorXml);
    /// The declarations themselves, as a document's would be read (a table
    /// made from a document when the program was built).
    explicit KParametersRegistry(const QList<KParameterDescriptor>& declarations);
    ~KParametersRegistry();

    /// Builds a registry and makes it the process-wide one.
    static void init(const QString& descriptorXml);
    static KParametersRegistry* instance();

    /// The descriptor of a parameter element; type Invalid when it does not
    /// apply on this platform.
    static KParameterDescriptor constructDescriptor(const QDomElement& parameter);
    /// Throws "The parameter %1 is not registered" for an undeclared name.
    KParameterDescriptor findParameterDescriptor(const QString& name) const;
    bool isParameterRegistered(const QString& name) const;
    const QHash<QString, KParameterDescriptor>& getParametersHash() const;

    /// Not owned; reads fail until one is attached.
    void addParameterValuesManager(KParameterValuesManager* valuesManager);

    /// Typed reads of a full name. Text, int and double must match the
    /// declared type; a boolean accepts 1/0/yes/no/on/off whatever the type.
    void getValue(const QString& name, QString& value) const;
    void getValue(const QString& name, int& value) const;
    void getValue(const QString& name, double& value) const;
    void getValue(const QString& name, bool& value) const;

private:
    KParametersRegistry(const KParametersRegistry&) = delete;
    KParametersRegistry& operator=(const KParametersRegistry&) = delete;

    /// The value text; a requested type other than Invalid must be the declared one.
    QString valueText(const QString& name, QVariant::Type requested) const;

    static KParametersRegistry* _instance;
    KParameterValuesManager* _valuesManager;
    QHash<QString, KParameterDescriptor> _parametersHash;
};

#endif // KPARAMETERSREGISTRY_H
