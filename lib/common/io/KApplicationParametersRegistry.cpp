#include "KApplicationParametersRegistry.h"
#include "KIniFileValuesManager.h"
#include "KParametersRegistry.h"

#include <memory>

KApplicationParametersRegistry::KApplicationParametersRegistry(const QString& moduleName, const QString& descriptorXml,
                                                               const QStringList& paths)
    : _moduleName(moduleName), _registry(nullptr), _valuesManager(nullptr)
{
    std::unique_ptr<KParametersRegistry> registry(new KParametersRegistry(descriptorXml));
    std::unique_ptr<KParameterValuesManager> values(new KIniFileValuesManager(paths, registry->getParametersHash()));
    registry->addParameterValuesManager(values.get());
    _registry = registry.release();
    _valuesManager = values.release();
}

KApplicationParametersRegistry::~KApplicationParametersRegistry()
{
    delete _registry;
    delete _valuesManager;
}

QString KApplicationParametersRegistry::getFullParameterName(const QString& shortName) const
{
    return QStringLiteral("%1.%2").arg(_moduleName, shortName);
}

QString KApplicationParametersRegistry::fullName(const QString& name, bool isFullName) const
{
    return isFullName ? name : getFullParameterName(name);
}

void KApplicationParametersRegistry::getValue(const QString& name, QString& value, bool isFullName) const
{
    _registry->getValue(fullName(name, isFullName), value);
}

void KApplicationParametersRegistry::getValue(const QString& name, int& value, bool isFullName) const
{
    _registry->getValue(fullName(name, isFullName), value);
}

void KApplicationParametersRegistry::getValue(const QString& name, bool& value, bool isFullName) const
{
    _registry->getValue(fullName(name, isFullName), value);
}

void KApplicationParametersRegistry::getValue(const QString& name, double& value, bool isFullName) const
{
    _registry->getValue(fullName(name, isFullName), value);
}

bool KApplicationParametersRegistry::contains(const QByteArray& name, bool isFullName) const
{
    return _registry->isParameterRegistered(fullName(QString::fromLocal8Bit(name), isFullName));
}

INI_VALUES_LIST_t KApplicationParametersRegistry::getValuesList() const
{
    const QByteArray prefix = _moduleName.toLocal8Bit() + '.';
    INI_VALUES_LIST_t result;
    for (const auto& pair : _valuesManager->getValuesList()) {
        if (pair.first.startsWith(prefix))
            result.append(qMakePair(pair.first.mid(prefix.size()), pair.second));
    }
    return result;
}
