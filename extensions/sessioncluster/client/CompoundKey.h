#ifndef COMPOUNDKEY_H
#define COMPOUNDKEY_H

#include "KString.h"

struct _Host;

/// A session key: "%.8x-%.8x-%.8x-%.8x-%.8x-%s" with the master's ip and
/// port, the backup's ip and port (each masked with MAGIC_WORD), the key
/// version and the engine's session id. Keys the daemon hands back are kept
/// as opaque text.
class CompoundKey : public KPrintable
{
public:
    static constexpr quint32 INITIAL_VERSION = 1;
    /// The longest key text this client builds.
    static constexpr int MAX_KEY_LENGTH = 1023;

    /// A missing host gives 0 for both its fields.
    CompoundKey(const char* phpId, const _Host* master, const _Host* backup, quint32 version);
    /// An opaque key text of `length` bytes.
    CompoundKey(const char* key, quint32 length);

    const KString& getKey() const { return _key; }
    QString toString() const override;

    /// 0 and MAGIC_WORD stay as they are; any other value is XORed with it.
    static quint32 mask(quint32 value);

private:
    struct KeyText
    {
        char text[MAX_KEY_LENGTH + 1];
        quint32 length;
    };
    static KeyText format(const char* phpId, const _Host* master, const _Host* backup, quint32 version);
    explicit CompoundKey(const KeyText& text);

    KString _key;
};

#endif // COMPOUNDKEY_H
