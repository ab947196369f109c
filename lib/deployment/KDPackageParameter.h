#ifndef KDPACKAGEPARAMETER_H
#define KDPACKAGEPARAMETER_H

#include <QtCore/QString>
#include <QtCore/QStringList>

class QDomElement;

/// The declaration of one user parameter of a package descriptor (a
/// `parameter` element) and the lines of the form-definition ini text that
/// render it. The kinds derive from it; fromXml makes the right one.
class KDPackageParameter
{
public:
    enum PARAMETER_TYPE { TYPE_TEXT = 0, TYPE_CHOICE = 1, TYPE_PASSWORD = 2, TYPE_CHECKBOX = 3, TYPE_HIDDEN = 4 };

    /// Every text unset: an empty id marks an unreadable declaration.
    KDPackageParameter();
    KDPackageParameter(const QString& id, PARAMETER_TYPE type, const QString& display, bool required,
                       const QString& defaultValue, const QString& description);
    virtual ~KDPackageParameter();

    /// The declaration of one `parameter` element, never null; the caller
    /// owns it. An unknown or missing type is logged and gives an empty id.
    static KDPackageParameter* fromXml(const QDomElement& element);

    /// The comment, label, required, description and value lines.
    virtual QStringList toKovoFormIni() const;

    const QString& getId() const { return _id; }
    PARAMETER_TYPE getType() const { return _type; }
    const QString& getDisplay() const { return _display; }
    bool isRequired() const { return _required; }
    /// Null when unset, which differs from an empty default.
    const QString& getDefaultValue() const { return _defaultValue; }
    const QString& getDescription() const { return _description; }

protected:
    /// The part of the display text after its last full stop.
    QString label() const;
    QString commentLine() const;
    QString typeLine(const char* type) const;
    QString valueLine() const;

    QString _id;
    PARAMETER_TYPE _type = TYPE_TEXT;
    QString _display;
    bool _required = false;
    QString _defaultValue;
    QString _description;
};

#endif // KDPACKAGEPARAMETER_H
