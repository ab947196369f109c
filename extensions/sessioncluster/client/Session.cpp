#include "Session.h"

#include "kovo_alloc.h"

#include <new>

Session::Session(const char* key, quint32 keyLength, const char* data, quint32 dataLength)
    : _key(key, keyLength), _data(data ? data : "", data ? dataLength : 0)
{
}

Session::~Session() = default;

Session* Session::newSession(const char* key, quint32 keyLength, const char* data, quint32 dataLength)
{
    return new (emalloc(sizeof(Session))) Session(key, keyLength, data, dataLength);
}

Session* Session::newSession(const CompoundKey& key, const char* data, quint32 dataLength)
{
    return newSession(key.getKey().data(), key.getKey().length(), data, dataLength);
}

void Session::deleteSession(Session* session)
{
    if (!session)
        return;
    session->~Session();
    efree(session);
}

QString Session::toString() const
{
    return QStringLiteral("key: %1, data size: %2").arg(_key.toString(), QString::number(_data.length()));
}
