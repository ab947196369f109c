#ifndef PRIVACYHANDLER_H
#define PRIVACYHANDLER_H

#include "KDebug.h"
#include "KPrivacyMasking.h"
#include "kovo_types.h"

#include <QtCore/QString>

/// The process-wide privacy masking switch and the masking of PHP arrays,
/// over the toolbar library's masking lists.
class PrivacyHandler
{
public:
    static PrivacyHandler* instance();
    static void release();

    /// With `enabled` set, loads the masking lists from `dir`; otherwise
    /// masking stays off and `dir` is not used.
    void init(const QString& dir, bool enabled, KDebug::StreamId log);
    bool isEnabled() const { return _enabled; }

    /// Copies the elements of the array `source` into the empty array
    /// `target`, with the values of sensitive keys replaced, string values
    /// masked by the expressions and nested arrays masked the same way. False
    /// (nothing copied) when masking is off or `source` is not a non-empty array.
    bool maskArray(kval* source, kval* target) const;

private:
    PrivacyHandler() = default;
    void maskInto(kovo_hash_table* source, kval* target, int depth) const;
    bool isSensitiveKey(const QString& key) const;

    bool _enabled = false;
    KDebug::StreamId _log;
    KPrivacyMasking _masking;
    static PrivacyHandler* s_instance;
};

#endif // PRIVACYHANDLER_H
