#ifndef JQDBVALUES_H
#define JQDBVALUES_H

// Conversions between the store's column values and the job and rule fields,
// shared by the handler's sources.

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QVariant>

namespace jqdb
{
/// An empty text (an invalid date-time, an absent value) is bound as NULL.
QVariant orNull(const QString& text);
/// A null byte array is bound as NULL; any other as UTF-8 text.
QVariant orNull(const QByteArray& bytes);
/// A NULL column gives a null byte array; any other its UTF-8 text.
QByteArray bytes(const QVariant& v);
/// A NULL column gives a null byte array; any other its local 8-bit text.
QByteArray local8(const QVariant& v);
/// A NULL column gives a null date-time; a text column is read as stored.
QDateTime dateTime(const QVariant& v);
} // namespace jqdb

#endif // JQDBVALUES_H
