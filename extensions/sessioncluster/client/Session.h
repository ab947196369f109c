#ifndef SESSION_H
#define SESSION_H

#include "CompoundKey.h"
#include "KString.h"

/// A session as it travels to and from the daemon: its key and its
/// serialized data (binary safe). Lives in request memory: made with
/// `newSession`, freed with `deleteSession`.
class Session : public KPrintable
{
public:
    /// Copies of the key text and the data.
    static Session* newSession(const char* key, quint32 keyLength, const char* data, quint32 dataLength);
    /// A new key built from the engine's id (see CompoundKey) and a copy of the data.
    static Session* newSession(const CompoundKey& key, const char* data, quint32 dataLength);
    /// Destroys and frees; nothing for null.
    static void deleteSession(Session* session);

    const CompoundKey& getKey() const { return _key; }
    const KString& getData() const { return _data; }

    /// "key: %1, data size: %2".
    QString toString() const override;

private:
    Session(const char* key, quint32 keyLength, const char* data, quint32 dataLength);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CompoundKey _key;
    KString _data;
};

#endif // SESSION_H
