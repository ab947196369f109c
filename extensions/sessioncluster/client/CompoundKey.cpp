/*
 * Builds a session key from hosts, version and session id, or takes a ready key text as it is.
 */
#include "CompoundKey.h"

#include "SessionHost.h"
#include "SessionProtocol.h"

#include <cstdio>

namespace {

// snprintf's result is the length it wanted; the text is cut at the buffer.
quint32 keyLength(int wanted, size_t capacity)
{
    if (wanted < 0)
        return 0;
    // With a capacity of 1024, a wanted length of 1030 gives 1023.
    return quint32(size_t(wanted) < capacity ? size_t(wanted) : capacity - 1);
}

} // namespace

quint32 CompoundKey::mask(quint32 value)
{
    // Both values are left alone because XOR would turn each into the other; 0 thus still reads as
    // "no host". Masking twice gives the value back.
    if (value == 0 || value == MAGIC_WORD)
        return value;
    return value ^ MAGIC_WORD;
}

CompoundKey::KeyText CompoundKey::format(const char* phpId, const _Host* master, const _Host* backup,
                                         quint32 version)
{
    KeyText key;
    // The five hex fields and their dashes take 45 characters, so a session id beyond 978 is cut.
    const int wanted = std::snprintf(key.text, sizeof key.text, "%.8x-%.8x-%.8x-%.8x-%.8x-%s",
                                     mask(master ? quint32(master->ip) : 0), mask(master ? quint32(master->port) : 0),
                                     mask(backup ? quint32(backup->ip) : 0), mask(backup ? quint32(backup->port) : 0),
                                     version, phpId ? phpId : "");
    key.length = keyLength(wanted, sizeof key.text);
    return key;
}

CompoundKey::CompoundKey(const char* phpId, const _Host* master, const _Host* backup, quint32 version)
    : CompoundKey(format(phpId, master, backup, version))
{
}

CompoundKey::CompoundKey(const KeyText& text) : _key(text.text, text.length)
{
}

// A null key becomes the empty text, whatever length is given.
CompoundKey::CompoundKey(const char* key, quint32 length) : _key(key ? key : "", key ? length : 0)
{
}

QString CompoundKey::toString() const
{
    return _key.toString();
}
