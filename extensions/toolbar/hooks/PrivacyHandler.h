#ifndef PRIVACYHANDLER_H
#define PRIVACYHANDLER_H

#include "KDebug.h"
#include "KPrivacyMasking.h"
#include "kovo_types.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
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
    /// Whether the copy `maskArray` makes of `source` would differ from it
    /// (a secret masked, a query string changed, an empty nested array left
    /// out, a reference followed): when not, `source` serializes as its copy
    /// would and no copy is needed.
    bool maskingChanges(kval* source) const;

private:
    PrivacyHandler();

    /// What the lists say of one string value, as `maskArray` asks it.
    struct ValueAnswer {
        bool secret = false;    // an expression of the regex list finds a match
        bool queryMasked = false; // query-string masking changes it (to `masked`)
        QByteArray masked;
    };
    /// The answers for a key or a value, kept per process: a request's
    /// samples ask about the same keys and mostly the same values again and
    /// again, and every answer depends on the lists alone.
    bool keyIsSecret(const char* key, int size) const;
    const ValueAnswer& valueAnswer(const char* value, int size, ValueAnswer& scratch) const;
    void forgetAnswers();

    const QByteArray _maskString;
    bool _isEnabled = false;
    KPrivacyMasking _privacyMaskings;
    mutable QHash<QByteArray, bool> _keyAnswers;
    mutable QHash<QByteArray, ValueAnswer> _valueAnswers;
    /// The engine's bytes of the key or value being looked up, copied
    /// nowhere; set again for each look-up, it allocates only once.
    mutable QByteArray _lookup;
    const QByteArray& lookupBytes(const char* data, int size) const;
    static PrivacyHandler* _instance;
};

#endif // PRIVACYHANDLER_H
