#ifndef KCONNECTIONEXCEPTION_H
#define KCONNECTIONEXCEPTION_H

#include "KNetworkException.h"

/// The connection could not be made.
class KConnectionException : public KNetworkException
{
public:
    KConnectionException(const QString& message, const char* file, unsigned int line) : KNetworkException(message, file, line) {}
};

#endif // KCONNECTIONEXCEPTION_H
