#ifndef KREADEXCEPTION_H
#define KREADEXCEPTION_H

#include "KNetworkException.h"

/// Reading from the connection failed, or the peer closed it, or a frame was refused.
class KReadException : public KNetworkException
{
public:
    KReadException(const QString& message, const char* file, unsigned int line) : KNetworkException(message, file, line) {}
};

#endif // KREADEXCEPTION_H
