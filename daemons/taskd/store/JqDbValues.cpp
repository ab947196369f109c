#include "JqDbValues.h"

#include "JqStoreHelpers.h"

namespace jqdb
{
QVariant orNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QVariant::String) : QVariant(text);
}

QVariant orNull(const QByteArray& bytes)
{
    return bytes.isNull() ? QVariant(QVariant::String) : QVariant(QString::fromUtf8(bytes));
}

QByteArray bytes(const QVariant& v)
{
    return v.isNull() ? QByteArray() : v.toString().toUtf8();
}

QByteArray local8(const QVariant& v)
{
    return v.isNull() ? QByteArray() : v.toString().toLocal8Bit();
}

QDateTime dateTime(const QVariant& v)
{
    if (v.isNull())
        return QDateTime();
    if (v.type() == QVariant::DateTime)
        return v.toDateTime();
    return jqParseDateFromDb(v.toString());
}
} // namespace jqdb
