#ifndef KPHPGLOBALSKEY_H
#define KPHPGLOBALSKEY_H

#include <QtCore/QByteArray>
#include <QtCore/QList>

/// The element path of a superglobal element: [user][id] gives user, id.
/// Keys are not quoted; text outside brackets is ignored; an unclosed "["
/// takes the rest of the text as the last element.
class KPHPGlobalsKey
{
public:
    explicit KPHPGlobalsKey(const QByteArray& text = QByteArray());
    virtual ~KPHPGlobalsKey();

    QList<QByteArray>::const_iterator elementsBegin() const { return _arrayKey.constBegin(); }
    QList<QByteArray>::const_iterator elementsEnd() const { return _arrayKey.constEnd(); }

private:
    QList<QByteArray> _arrayKey;
};

#endif // KPHPGLOBALSKEY_H
