#ifndef KPARAMETERDESCRIPTOR_H
#define KPARAMETERDESCRIPTOR_H

#include <KPrintable.h>

#include <QtCore/QString>
#include <QtCore/QVariant>

/// One declared directive: its type, full name and default. Type Invalid
/// marks a declaration that does not apply on this platform; a null default
/// means the declaration gives none.
class KParameterDescriptor : public KPrintable
{
public:
    KParameterDescriptor();
    KParameterDescriptor(QVariant::Type type, const QString& name, const QString& defaultValue);
    KParameterDescriptor(const KParameterDescriptor& other) = default;
    KParameterDescriptor& operator=(const KParameterDescriptor& other) = default;

    QString toString() const override;
    ~KParameterDescriptor() override;

    QVariant::Type type() const { return _type; }
    QString name() const { return _name; }
    QString defaultValue() const { return _defaultValue; }

private:
    QVariant::Type _type;
    QString _name;
    QString _defaultValue;
};

#endif // KPARAMETERDESCRIPTOR_H
