#include "JqExecutionList.h"

QString JqExecutionList::toString() const
{
    QString text = QStringLiteral("[");
    for (const Item& item : _items)
        text += QStringLiteral(" %1:%2").arg(item.name, QString::number(item.free));
    return text + QStringLiteral("]");
}
