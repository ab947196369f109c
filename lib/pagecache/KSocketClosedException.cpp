/*
 * Lets callers catch a connection closed by the peer apart from other KException failures.
 */
#include "KSocketClosedException.h"

KSocketClosedException::KSocketClosedException() : KException("connection closed by peer") {}

KSocketClosedException::~KSocketClosedException() = default;

const char* KSocketClosedException::what() const noexcept
{
    return KException::what();
}
