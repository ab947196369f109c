#ifndef JQHELPERS_H
#define JQHELPERS_H

// The daemon's shared helpers beside those the job store already has
// (dates, status sets, options readers: JqStoreHelpers.h).
#include "JqStoreHelpers.h"

#include <QtCore/QByteArray>
#include <QtCore/QVariant>

/// The bytes as a JSON string literal, quotes included. Bytes are not
/// decoded: UTF-8 passes unchanged, control bytes are escaped.
QByteArray jsonString(const QByteArray& bytes);

/// The top-level member `key` of the options JSON: a text, a double or a
/// bool; an invalid variant for null, objects, arrays and absent keys.
/// Throws "Cannot parse json at 'options': %1. %2" for a text that is not JSON.
QVariant jqGetElementFromOptionsJson(const QString& options, const QString& key);

#endif // JQHELPERS_H
