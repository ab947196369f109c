#ifndef KFILEOPENEXCEPTION_H
#define KFILEOPENEXCEPTION_H

#include "KException.h"

/// Raised by the configuration parser when a file that exists cannot be read; `path` is the file or
/// directory concerned, the message is what `what()` returns.
class KFileOpenException : public KException
{
public:
    KFileOpenException(const QString& filePath, const QString& message) : KException(message), path(filePath) {}

    QString path;
};

#endif // KFILEOPENEXCEPTION_H
