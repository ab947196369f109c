#include "KException.h"

KException::KException(const QString& message)
    : _message(message), _file(nullptr), _line(0)
{
}

KException::KException(const QString& message, const char* file, unsigned int line)
    : _message(message), _file(file), _line(line)
{
}

KException::KException(const char* message)
    : _message(QString::fromUtf8(message)), _file(nullptr), _line(0)
{
}

KException::KException(const char* message, const char* file, unsigned int line)
    : _message(QString::fromUtf8(message)), _file(file), _line(line)
{
}

KException::KException(const KException& other)
    : std::exception(other),
      _message(other._message),
      _local8Bit(other._local8Bit),
      _file(other._file),
      _line(other._line)
{
}

KException::~KException() = default;

const char* KException::what() const noexcept
{
    if (!_local8Bit.isEmpty())
        return _local8Bit.constData();

    // The prefix goes into the message itself, so later calls never add it twice.
    if (_line != 0)
        _message.prepend(QStringLiteral("%1:%2 ").arg(QString::fromUtf8(_file ? _file : ""), QString::number(_line)));

    _local8Bit = _message.toLatin1();
    return _local8Bit.constData();
}
