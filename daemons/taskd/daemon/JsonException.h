#ifndef JSONEXCEPTION_H
#define JSONEXCEPTION_H

#include "KException.h"

/// A request body that is not the JSON the daemon reads.
class JsonException : public KException
{
public:
    explicit JsonException(const QString& message) : KException(message) {}
};

#endif // JSONEXCEPTION_H
