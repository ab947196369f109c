#include "KParametersRegistry.h"
#include "KParameterValuesManager.h"

#include <KException.h>

#include <QtXml/QDomDocument>
#include <QtXml/QDomElement>
#include <QtXml/QDomNodeList>

#include <limits>

KParametersRegistry* KParametersRegistry::_instance = nullptr;

namespace
{

/// Whether an os restriction names this platform.
bool matchesPlatform(const QString& os)
{
    static const QStringList platforms = {QStringLiteral("All"), QStringLiteral("linux-i386"),
                                          QStringLiteral("linux-x86_64"), QStringLiteral("linux-amd64"),
                                          QStringLiteral("UnixAll")};
    return platforms.contains(os);
}

/// The first restriction child decides; none means every platform.
bool appliesHere(const QDomElement& element)
{
    const QDomElement restriction = element.firstChildElement(QStringLiteral("restriction"));
    if (restriction.isNull())
        return true;
    return matchesPlatform(restriction.attribute(QStringLiteral("os"), QStringLiteral("All")));
}

QString mapTypeName(const QString& type)
{
    if (type == QLatin1String("string"))
        return QStringLiteral("QString");
    if (type == QLatin1String("boolean"))
        return QStringLiteral("bool");
    if (type == QLatin1String("float"))
        return QStringLiteral("double");
    return type;
}

/// Character data and CDATA sections of the element, joined.
QString elementText(const QDomElement& element)
{
    QString text;
    for (QDomNode node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isText() || node.isCDATASection())
            text += node.nodeValue();
    }
    // Present but empty still counts as a (empty) default.
    if (text.isNull())
        text = QLatin1String("");
    return text;
}

/// The declared range (`range` with `min` and `max`) or list of values
/// (`enums` with `enum` items) of a parameter.
void addValidation(const QDomElement& validation, KParameterDescriptor& descriptor)
{
    if (validation.isNull())
        return;
    const QDomElement range = validation.firstChildElement(QStringLiteral("range"));
    if (!range.isNull()) {
        const QDomElement minimum = range.firstChildElement(QStringLiteral("min"));
        const QDomElement maximum = range.firstChildElement(QStringLiteral("max"));
        descriptor.setRange(minimum.isNull() ? QString() : minimum.text().trimmed(),
                            maximum.isNull() ? QString() : maximum.text().trimmed());
    }
    QStringList values;
    const QDomElement enums = validation.firstChildElement(QStringLiteral("enums"));
    for (QDomElement item = enums.firstChildElement(QStringLiteral("enum")); !item.isNull();
         item = item.nextSiblingElement(QStringLiteral("enum")))
        values << item.text();
    descriptor.setAllowedValues(values);
}

QString missingDefault(const QString& name)
{
    return QStringLiteral("neither <fixed>, no <fromParam> were not found to specify a defaultValue of %1").arg(name);
}

} // namespace

KParametersRegistry::KParametersRegistry(const QString& descriptorXml) : _valuesManager(nullptr)
{
    QDomDocument document;
    QString error;
    int line = 0;
    int column = 0;
    if (!document.setContent(descriptorXml, false, &error, &line, &column))
        throw KException(QStringLiteral("Can't parse XML document (error: %1, line: %2, columd: %3)")
                             .arg(error, QString::number(line), QString::number(column)),
                         __FILE__, __LINE__);

    const QDomElement root = document.documentElement();
    if (root.tagName() != QLatin1String("deploymentDescriptor"))
        return;
    const QDomElement parameters = root.firstChildElement(QStringLiteral("parameters"));
    for (QDomElement parameter = parameters.firstChildElement(); !parameter.isNull();
         parameter = parameter.nextSiblingElement()) {
        const KParameterDescriptor descriptor = constructDescriptor(parameter);
        if (descriptor.type() == QVariant::Invalid)
            continue;
        _parametersHash.insert(descriptor.name(), descriptor);
    }
}

KParametersRegistry::KParametersRegistry(const QList<KParameterDescriptor>& declarations) : _valuesManager(nullptr)
{
    for (const KParameterDescriptor& descriptor : declarations)
        _parametersHash.insert(descriptor.name(), descriptor);
}

KParametersRegistry::~KParametersRegistry() = default;

void KParametersRegistry::init(const QString& descriptorXml)
{
    KParametersRegistry* registry = new KParametersRegistry(descriptorXml);
    delete _instance;
    _instance = registry;
}

KParametersRegistry* KParametersRegistry::instance()
{
    return _instance;
}

KParameterDescriptor KParametersRegistry::constructDescriptor(const QDomElement& parameter)
{
    const QString name = parameter.attribute(QStringLiteral("name"), QStringLiteral("name"));
    if (!appliesHere(parameter))
        return KParameterDescriptor();

    const QString typeName = mapTypeName(parameter.attribute(QStringLiteral("type"), QStringLiteral("type")));
    const QVariant::Type type = QVariant::nameToType(typeName.toLatin1().constData());
    if (type == QVariant::Invalid)
        throw KException(QStringLiteral("Unsupported parameter type: %1").arg(typeName), __FILE__, __LINE__);

    const QDomElement defaultValues = parameter.elementsByTagName(QStringLiteral("defaultValues")).item(0).toElement();
    const QDomNodeList candidates =
        defaultValues.isNull() ? QDomNodeList() : defaultValues.elementsByTagName(QStringLiteral("defaultValue"));
    if (candidates.isEmpty())
        throw KException(missingDefault(name), __FILE__, __LINE__);

    for (int i = 0; i < candidates.size(); ++i) {
        const QDomElement candidate = candidates.item(i).toElement();
        if (!appliesHere(candidate))
            continue;
        const QDomElement fixed = candidate.firstChildElement(QStringLiteral("fixed"));
        KParameterDescriptor descriptor;
        if (!fixed.isNull())
            descriptor = KParameterDescriptor(type, name, elementText(fixed));
        else if (!candidate.firstChildElement(QStringLiteral("fromParam")).isNull())
            descriptor = KParameterDescriptor(type, name, QString());
        else
            continue;
        addValidation(parameter.firstChildElement(QStringLiteral("validation")), descriptor);
        return descriptor;
    }
    throw KException(missingDefault(name), __FILE__, __LINE__);
}

KParameterDescriptor KParametersRegistry::findParameterDescriptor(const QString& name) const
{
    const auto it = _parametersHash.constFind(name);
    if (it == _parametersHash.constEnd())
        throw KException(QStringLiteral("The parameter %1 is not registered").arg(name), __FILE__, __LINE__);
    return *it;
}

bool KParametersRegistry::isParameterRegistered(const QString& name) const
{
    return _parametersHash.contains(name);
}

const QHash<QString, KParameterDescriptor>& KParametersRegistry::getParametersHash() const
{
    return _parametersHash;
}

void KParametersRegistry::addParameterValuesManager(KParameterValuesManager* valuesManager)
{
    _valuesManager = valuesManager;
}

QString KParametersRegistry::valueText(const QString& name, QVariant::Type requested) const
{
    const KParameterDescriptor descriptor = findParameterDescriptor(name);
    if (!_valuesManager)
        throw KException(
            QStringLiteral("No values are attached to the parameters registry (parameter name: %1)").arg(name),
            __FILE__, __LINE__);
    const QString text = _valuesManager->getValue(name);
    if (requested != QVariant::Invalid && descriptor.type() != requested)
        throw KException(QStringLiteral("Can't provide the value '%1' as '%2' (parameter name: %3, declared type: %4)")
                             .arg(text, QString::fromLatin1(QVariant::typeToName(int(requested))), name,
                                  QString::fromLatin1(QVariant::typeToName(int(descriptor.type())))),
                         __FILE__, __LINE__);
    return text;
}

void KParametersRegistry::getValue(const QString& name, QString& value) const
{
    value = valueText(name, QVariant::String);
}

void KParametersRegistry::getValue(const QString& name, int& value) const
{
    // The variant conversion wraps a number beyond 32 bits around (3000000000
    // would read as a negative count); such a text does not convert, so it reads as 0.
    bool ok = false;
    const qlonglong number = QVariant(valueText(name, QVariant::Int)).toLongLong(&ok);
    value = ok && number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max() ? int(number)
                                                                                                          : 0;
}

void KParametersRegistry::getValue(const QString& name, double& value) const
{
    value = QVariant(valueText(name, QVariant::Double)).toDouble();
}

void KParametersRegistry::getValue(const QString& name, bool& value) const
{
    const QString text = valueText(name, QVariant::Invalid);
    const QString lower = text.toLower();
    if (text == QLatin1String("1") || lower == QLatin1String("yes") || lower == QLatin1String("on")) {
        value = true;
        return;
    }
    if (text == QLatin1String("0") || lower == QLatin1String("no") || lower == QLatin1String("off")) {
        value = false;
        return;
    }
    throw KException(
        QStringLiteral("The provided value of %1 ('%2') is not convertible to the declared type bool").arg(name, text),
        __FILE__, __LINE__);
}
