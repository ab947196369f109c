#ifndef KPARAMETERDESCRIPTOR_H
#define KPARAMETERDESCRIPTOR_H

#include <KPrintable.h>

#include <QtCore/QString>
#include <QtCore/QStringList>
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

    /// The declared range and list of values; the registry enforces neither,
    /// a check of the ini files reports what lies outside them.
    void setRange(const QString& minimum, const QString& maximum);
    void setAllowedValues(const QStringList& values) { _allowedValues = values; }
    /// Null texts when no bound is declared.
    QString rangeMinimum() const { return _rangeMinimum; }
    QString rangeMaximum() const { return _rangeMaximum; }
    QStringList allowedValues() const { return _allowedValues; }

private:
    QVariant::Type _type;
    QString _name;
    QString _defaultValue;
    QString _rangeMinimum;
    QString _rangeMaximum;
    QStringList _allowedValues;
};

#endif // KPARAMETERDESCRIPTOR_H
