#ifndef KDPACKAGEPARAMETERS_H
#define KDPACKAGEPARAMETERS_H

#include <QtCore/QMap>
#include <QtCore/QString>

/// The parameter values of one deployment, by name in ascending order, and
/// their stored text form: names and values joined by ";#*" (the columns
/// user_params and kovo_params of the task descriptors).
class KDPackageParameters
{
public:
    typedef QMap<QString, QString>::const_iterator const_iterator;

    /// The separator of the stored form.
    static const QString SEPARATOR;

    KDPackageParameters() = default;

    /// Adds the name or replaces its value.
    void addParam(const QString& name, const QString& value);
    /// A null text when the name is absent.
    QString getValue(const QString& name) const;
    bool hasValue(const QString& name) const;
    bool isEmpty() const { return _params.isEmpty(); }
    int size() const { return _params.size(); }

    const_iterator begin() const { return _params.constBegin(); }
    const_iterator end() const { return _params.constEnd(); }

    /// The stored form; an empty map gives the empty text. The form has no
    /// escape, so an empty name, or a name or value holding the separator,
    /// throws KException instead of corrupting the entries after it.
    QString serialize() const;
    /// The map read back from a stored form; pieces of malformed input that
    /// make no pair are dropped, never an error.
    static KDPackageParameters fromSerialized(const QString& text);

    /// name='value' pairs for log lines; values of names holding "password"
    /// (any case) are shown as asterisks.
    QString toString() const;

    bool operator==(const KDPackageParameters& other) const { return _params == other._params; }
    bool operator!=(const KDPackageParameters& other) const { return _params != other._params; }

private:
    QMap<QString, QString> _params;
};

#endif // KDPACKAGEPARAMETERS_H
