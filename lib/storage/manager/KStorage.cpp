/*
 * Supplies the default bodies of the optional engine hooks, the shared error state and the expiry
 * arithmetic.
 */
#include "KStorage.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

KStorage::KStorage() : m_errorCode(Success) {}

KStorage::~KStorage() = default;

void KStorage::loadNameSpaces(KDebug::StreamId) {}

void KStorage::shutdown() {}

void KStorage::freeResult(char*) {}

void KStorage::setLastError(StorageErrorCode errorCode, const QByteArray& msg)
{
    m_errorCode = errorCode;
    m_errorMsg = msg;
    m_errorSet = errorCode != Success || !msg.isNull();
}

void KStorage::setLastErrorWithErrno(StorageErrorCode errorCode, const QByteArray& msg)
{
    setLastError(errorCode, msg + " : " + QByteArray(std::strerror(errno)));
}

long KStorage::getTTLToWrite(long ttl, long now)
{
    if (ttl < 0)
        return -1;
    const long lifetime = ttl == 0 ? DefaultTTL : ttl;
    // Compared by subtraction because now + lifetime could itself overflow; a ttl of 60 at now
    // 1000 passes and gives 1060.
    if (lifetime > std::numeric_limits<long>::max() - now)
        return -1;
    return now + lifetime;
}
