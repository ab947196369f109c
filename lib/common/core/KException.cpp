#include "KException.h"

KException::KException(const QString& message) : _message(message) {}

KException::KException(const QString& message, const char*, unsigned int) : _message(message) {}

KException::KException(const char* message) : _message(QString::fromUtf8(message)) {}

KException::KException(const char* message, const char*, unsigned int) : _message(QString::fromUtf8(message)) {}

KException::KException(const KException& other)
    : std::exception(other), _message(other._message), _local8Bit(other._local8Bit)
{
}

KException::~KException() = default;

const char* KException::what() const noexcept
{
    if (_local8Bit.isEmpty())
        _local8Bit = _message.toLatin1();
    return _local8Bit.constData();
}
