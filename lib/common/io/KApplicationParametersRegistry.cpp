#include "KApplicationParametersRegistry.h"
#include "KIniFileValuesManager.h"
#include "KParametersRegistry.h"

#include <QtCore/QVariant>

#include <limits>
#include <memory>

KApplicationParametersRegistry::KApplicationParametersRegistry(const QString& moduleName, const QString& descriptorXml,
                                                               const QStringList& paths)
    : _moduleName(moduleName), _registry(nullptr), _valuesManager(nullptr)
{
    std::unique_ptr<KParametersRegistry> registry(new KParametersRegistry(descriptorXml));
    std::unique_ptr<KIniFileValuesManager> values(new KIniFileValuesManager(paths, registry->getParametersHash()));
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

namespace
{
/// What is wrong with the value for its declaration, with the value used;
/// empty when nothing is. Conversions as the registry's reads do them.
QString valueProblem(const KParameterDescriptor& descriptor, const QString& value)
{
    const QString given = QStringLiteral("%1=%2").arg(descriptor.name(), value);
    bool ok = true;
    double number = 0;
    switch (descriptor.type()) {
    case QVariant::Int: {
        const qlonglong whole = QVariant(value).toLongLong(&ok);
        ok = ok && whole >= std::numeric_limits<int>::min() && whole <= std::numeric_limits<int>::max();
        if (!ok)
            return QStringLiteral("%1 is not a whole number; 0 is used").arg(given);
        number = double(whole);
        break;
    }
    case QVariant::Double:
        number = QVariant(value).toDouble(&ok);
        if (!ok)
            return QStringLiteral("%1 is not a number; 0 is used").arg(given);
        break;
    case QVariant::Bool: {
        static const QStringList words{QStringLiteral("1"),  QStringLiteral("0"),  QStringLiteral("yes"),
                                       QStringLiteral("no"), QStringLiteral("on"), QStringLiteral("off")};
        if (!words.contains(value.toLower()))
            return QStringLiteral("%1 is not one of 1, 0, yes, no, on, off; reading it fails").arg(given);
        return QString();
    }
    default:
        break;
    }
    // The default is what the declaration itself gives, in range or not.
    if (value == descriptor.defaultValue())
        return QString();
    const QStringList allowed = descriptor.allowedValues();
    if (!allowed.isEmpty() && !allowed.contains(value))
        return QStringLiteral("%1 is not one of %2; %3 is used").arg(given, allowed.join(QStringLiteral(", ")), value);
    if (descriptor.type() == QVariant::Int || descriptor.type() == QVariant::Double) {
        bool bounded = false;
        const double minimum = descriptor.rangeMinimum().toDouble(&bounded);
        const bool belowMinimum = bounded && number < minimum;
        const double maximum = descriptor.rangeMaximum().toDouble(&bounded);
        const bool aboveMaximum = bounded && number > maximum;
        if (belowMinimum || aboveMaximum) {
            QString range = QStringLiteral("%1 to %2").arg(descriptor.rangeMinimum(), descriptor.rangeMaximum());
            if (descriptor.rangeMaximum().isEmpty())
                range = QStringLiteral("at least %1").arg(descriptor.rangeMinimum());
            else if (descriptor.rangeMinimum().isEmpty())
                range = QStringLiteral("at most %1").arg(descriptor.rangeMaximum());
            return QStringLiteral("%1 lies outside its range (%2); %3 is used").arg(given, range, value);
        }
    }
    return QString();
}
} // namespace

QStringList KApplicationParametersRegistry::checkValues(const QStringList& alsoKnown) const
{
    const QString prefix = _moduleName + QLatin1Char('.');
    QStringList problems;
    for (const KIniFileValuesManager::FileValue& entry : _valuesManager->fileValues()) {
        if (!entry.name.startsWith(prefix) || alsoKnown.contains(entry.name))
            continue;
        const QString where = QStringLiteral("%1:%2: ").arg(entry.file).arg(entry.line);
        if (!_registry->isParameterRegistered(entry.name)) {
            problems << where + QStringLiteral("%1 is no directive of %2; its value is not used")
                                    .arg(entry.name, _moduleName);
            continue;
        }
        const QString problem = valueProblem(_registry->findParameterDescriptor(entry.name), entry.value);
        if (!problem.isEmpty())
            problems << where + problem;
    }
    return problems;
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
