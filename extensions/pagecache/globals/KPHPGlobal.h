#ifndef KPHPGLOBAL_H
#define KPHPGLOBAL_H

#include <QtCore/QByteArray>

/// One request superglobal as a page-cache rule tests it (_GET, _COOKIE...);
/// its value is read from the engine at the moment of each call.
class KPHPGlobal
{
public:
    enum GlobalType { GET = 0, POST = 1, SESSION = 2, COOKIE = 3, SERVER = 4 };

    explicit KPHPGlobal(GlobalType type);
    virtual ~KPHPGlobal();

    /// The superglobal's text (PHP serialization); empty when it does not exist.
    virtual QByteArray value() const;
    virtual bool exists() const;
    /// The name as the rules file writes it: _GET, or _GET[page] for an element.
    virtual QByteArray toString() const;

    GlobalType getGlobalType() const { return _globalType; }

    /// "_GET" ... "_SERVER"; empty for a type out of range.
    static QByteArray typeToGlobalName(int type);
    static KPHPGlobal* create(GlobalType type);
    /// An element accessor; key is the bracketed text, such as [user][id].
    static KPHPGlobal* create(GlobalType type, const QByteArray& key);

protected:
    GlobalType _globalType;
    QByteArray _globalName;
};

#endif // KPHPGLOBAL_H
