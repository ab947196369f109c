#ifndef KFILENOTFOUNDEXCEPTION_H
#define KFILENOTFOUNDEXCEPTION_H

#include "KException.h"

/// Raised by the configuration parser when a file that must exist does not; `path` is the file or
/// directory concerned, the message is what `what()` returns.
class KFileNotFoundException : public KException
{
public:
    KFileNotFoundException(const QString& filePath, const QString& message) : KException(message), path(filePath) {}

    QString path;
};

#endif // KFILENOTFOUNDEXCEPTION_H
