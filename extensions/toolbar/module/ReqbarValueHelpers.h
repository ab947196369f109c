#ifndef REQBARVALUEHELPERS_H
#define REQBARVALUEHELPERS_H

#include "kovo_types.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// The engine's serialized form of `value` into `out`, with the privacy
/// rules applied when `mask` is set and masking is on. False (and `out`
/// unchanged) when nothing was produced.
bool reqbarSerializeKval(kval* value, QByteArray& out, bool mask);

/// Calls the global PHP function `name` with error reporting, toolbar
/// collection and the route plugins suspended, so that the call is neither
/// reported nor recorded. True when the result has the type `expected`
/// (any type when negative); otherwise `result` is released.
bool reqbarCallPhpFunction(const char* name, uint32_t count, kval* args, int expected, kval* result);

/// A new value in engine memory with the same content (one more reference).
kval* reqbarDupKval(const kval* value);

/// The text of a string value; empty for anything else.
QString KVAL_TO_QSTRING(const kval* value);
QString KVAL_TO_QSTRING(kval value);

/// "file:line" of the PHP code now executing.
QString reqbar_get_executed_location();

/// The object's "affected_rows" property (negative counts give 0), or -1.
qint64 AFFECTED_ROWS_FROM_STMT(kval* value);

#endif // REQBARVALUEHELPERS_H
