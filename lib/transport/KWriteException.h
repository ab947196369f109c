#ifndef KWRITEEXCEPTION_H
#define KWRITEEXCEPTION_H

#include "KNetworkException.h"

/// Writing to the connection failed (closed, broken, timed out).
class KWriteException : public KNetworkException
{
public:
    KWriteException(const QString& message, const char* file, unsigned int line) : KNetworkException(message, file, line) {}
};

#endif // KWRITEEXCEPTION_H
