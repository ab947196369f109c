#ifndef PRIVACYHANDLER_H
#define PRIVACYHANDLER_H

#include "KDebug.h"
#include "KPrivacyMasking.h"
#include "kovo_types.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// The process-wide privacy masking service: whether a key, a value, a
/// function's arguments or a bind-variable name is secret, the mask text
/// "****" shown instead, and masked copies of PHP arrays. The lists are the
/// toolbar library's (`KPrivacyMasking`).
class PrivacyHandler
{
public:
    static PrivacyHandler* instance();
    static void release();

    /// With `enabled` set, (re)loads the lists from `dir`; otherwise only the switch changes.
    void init(const QString& dir, bool enabled, KDebug::StreamId log);
    bool isEnabled() const { return _isEnabled; }
    /// The toolbar library's masking with the loaded lists (empty while off).
    const KPrivacyMasking& masking() const { return _privacyMaskings; }
    const char* getMaskString() const { return _maskString.constData(); }

    bool isBlackListFunction(const QByteArray& name) const;
    bool shouldMask(const QString& key) const;
    /// Position and length (characters) of the secret part; untouched when masking is off.
    bool shouldMaskValue(const QString& value, int& position, int& length) const;
    /// A string parameter name, its first placeholder character ("?", ":",
    /// "@", "$") dropped, tested as a key; integers never match.
    bool shouldMaskBindVariablePlaceHolder(const kval* name) const;
    /// Fills the array `target` with a masked copy of the array `source`:
    /// values of secret keys and secret string values become the mask text,
    /// query strings are masked, nested arrays copied masked (empty ones left
    /// out). False (target untouched) when masking is off or `source` is not
    /// an array with elements.
    bool maskArray(kval* source, kval* target) const;

private:
    PrivacyHandler();

    const QByteArray _maskString;
    bool _isEnabled = false;
    KPrivacyMasking _privacyMaskings;
    static PrivacyHandler* _instance;
};

#endif // PRIVACYHANDLER_H
