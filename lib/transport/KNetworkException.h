#ifndef KNETWORKEXCEPTION_H
#define KNETWORKEXCEPTION_H

#include "KException.h"

/// A failure of the socket transport; carries where it was raised.
class KNetworkException : public KException
{
public:
    KNetworkException(const QString& message, const char* file, unsigned int line) : KException(message, file, line) {}
};

#endif // KNETWORKEXCEPTION_H
