#include "KParameterDescriptor.h"

KParameterDescriptor::KParameterDescriptor() : _type(QVariant::Invalid) {}

KParameterDescriptor::KParameterDescriptor(QVariant::Type type, const QString& name, const QString& defaultValue)
    : _type(type), _name(name), _defaultValue(defaultValue)
{
}

KParameterDescriptor::~KParameterDescriptor() = default;

void KParameterDescriptor::setRange(const QString& minimum, const QString& maximum)
{
    _rangeMinimum = minimum;
    _rangeMaximum = maximum;
}

QString KParameterDescriptor::toString() const
{
    const char* typeName = _type == QVariant::Invalid ? "" : QVariant::typeToName(int(_type));
    return QStringLiteral("instance of KParameterDescriptor: type=%1, name=%2, defaultValue=%3")
        .arg(QString::fromLatin1(typeName), _name,
             _defaultValue.isNull() ? QStringLiteral("[not specified]") : _defaultValue);
}
